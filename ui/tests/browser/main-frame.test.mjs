// The main window's page: frame, theme and window buttons, in headless Chromium with a fake bridge.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { screenshotPath, until, useBrowser } from "./harness.mjs";

const env = useBrowser();

const VIEWPORT = { width: 880, height: 640 };
// The calls of the window's own operations (start-up's commands left out).
const calls = (page) =>
  page.evaluate(() => window.__qmTest.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:window|")));
const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains("dark"));

/** The main page at the main window's size, once its sidebar is there. */
async function mainPage(options = {}) {
  const opened = await env.open("/", { viewport: VIEWPORT, ...options });
  await until(() => opened.page.$("aside"), "the sidebar");
  return opened;
}

describe("main page", () => {
  it("draws the frame inside the policy, without any request off the server", async () => {
    const { page, outside, consoleErrors } = await mainPage();
    assert.equal(await page.title(), "Quillmoran");
    // The document's language is that of its texts: English when none is stored (Chinese: the history test).
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal((await page.textContent("aside [data-qm-drag-region]")).trim(), "Quillmoran");
    const sidebar = await page.evaluate(() => document.querySelector("aside").getBoundingClientRect().width);
    assert.equal(sidebar, 176);
    // The glass surfaces blur what lies behind them (the prefixed property alone does nothing here).
    assert.equal(await page.$eval("aside", (a) => getComputedStyle(a).backdropFilter), "blur(24px)");
    assert.deepEqual(await page.evaluate(() => window.__qmTest.violations), []);
    assert.deepEqual(consoleErrors, []);
    assert.deepEqual(outside, []);
    await page.screenshot({ path: screenshotPath("main-frame") });
    await page.close();
  });

  it("applies the stored theme, and an empty one as system, which it then stores", async () => {
    let { page } = await mainPage({ theme: "dark" });
    assert.equal(await isDark(page), true);
    await page.screenshot({ path: screenshotPath("main-frame-dark") });
    await page.close();

    ({ page } = await mainPage({ theme: "" }));
    assert.equal(await isDark(page), false);
    assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "system");
    await page.close();
  });

  it("follows the system scheme at once while the theme is system, and not otherwise", async () => {
    let { page } = await mainPage({ theme: "system" });
    assert.equal(await isDark(page), false);
    await page.emulateMedia({ colorScheme: "dark" });
    await until(() => isDark(page), "dark");
    assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "system");
    await page.emulateMedia({ colorScheme: "light" });
    await until(async () => !(await isDark(page)), "light again");
    await page.close();

    ({ page } = await mainPage({ theme: "light" }));
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForTimeout(200);
    assert.equal(await isDark(page), false);
    await page.close();
  });

  it("uses dark text on the amber accent in dark theme, light text on a darker amber in light theme", async () => {
    const { page } = await mainPage({ theme: "light" });
    const colours = () =>
      page.evaluate(() => {
        const b = document.createElement("button");
        b.className = "bg-primary text-primary-foreground";
        document.body.append(b);
        const cs = getComputedStyle(b);
        const out = [cs.backgroundColor, cs.color];
        b.remove();
        return out;
      });
    assert.deepEqual(await colours(), ["rgb(161, 108, 18)", "rgb(250, 250, 250)"]);
    await page.evaluate(() => document.documentElement.classList.add("dark"));
    assert.deepEqual(await colours(), ["rgb(245, 163, 20)", "rgb(20, 20, 20)"]);
    await page.close();
  });

  it("minimizes, hides and drags its own window through the bridge", async () => {
    const { page } = await mainPage();
    await page.click('button[aria-label="Minimize"]');
    await page.click('button[aria-label="Close"]');
    await until(async () => (await calls(page)).length === 2, "two calls");
    assert.deepEqual(await calls(page), ["plugin:window|minimize", "plugin:window|hide"]);
    // A press on the title bar's empty part moves the window; on the sidebar's top row too.
    await page.mouse.move(400, 20);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.move(60, 20);
    await page.mouse.down();
    await page.mouse.up();
    // A press on the page area does not.
    await page.mouse.move(400, 300);
    await page.mouse.down();
    await page.mouse.up();
    await until(async () => (await calls(page)).length === 4, "drag calls");
    await page.waitForTimeout(100);
    assert.deepEqual((await calls(page)).slice(2), ["plugin:window|start_dragging", "plugin:window|start_dragging"]);
    await page.close();
  });
});
