// Long real-world texts: menus and the account block stay inside the window, cut what does not fit and
// show it whole as a title.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, screenshotPath, until, useBrowser } from "./harness.mjs";
import { openMain, signedInAnswers, USER_INFO, VIEWPORT } from "./main-fixtures.mjs";

const env = useBrowser();

const LONG_DEVICE =
  "Fifine K669B USB Condenser Microphone with Cardioid Pattern and Volume Knob - Analog Stereo Input #2";
const DEVICES = [LONG_DEVICE, ...Array.from({ length: 19 }, (_, i) => `Input ${i + 2} (Analog Mono)`)];

/** The menu's box, whether it scrolls, and per item: its box, whether its label is cut, its title. */
const menuLayout = (page) =>
  page.$eval('[role="menu"]', (menu) => ({
    box: menu.getBoundingClientRect().toJSON(),
    scrolls: menu.scrollHeight > menu.clientHeight + 1 && getComputedStyle(menu).overflowY !== "visible",
    items: [...menu.querySelectorAll('[role="menuitemradio"]')].map((item) => {
      const label = item.querySelector("span span");
      const mark = item.lastElementChild.getBoundingClientRect();
      return {
        text: label.textContent,
        cut: label.scrollWidth > label.clientWidth,
        title: item.title,
        markRight: mark.right,
      };
    }),
  }));

const inside = (box) =>
  box.left >= 0 && box.top >= 0 && box.right <= VIEWPORT.width && box.bottom <= VIEWPORT.height;

describe("menus inside the window", () => {
  it("a microphone of 100 characters among 20 inputs: the menu fits, scrolls, cuts the long name and titles it", async () => {
    assert.equal(LONG_DEVICE.length, 100);
    const { page } = await openMain(env, { answers: signedInAnswers({ list_audio_devices: { value: DEVICES }, get_audio_device: { value: LONG_DEVICE } }) });
    await until(async () => (await page.textContent('[data-testid="mic-button"]')).includes("Fifine"), "the device");
    // The button cuts the name too and shows it whole as its title.
    assert.equal(await page.getAttribute('[data-testid="mic-button"]', "title"), LONG_DEVICE);
    await page.click('[data-testid="mic-button"]');
    await until(() => page.$('[role="menu"]'), "the menu");
    await page.waitForTimeout(100);
    const layout = await menuLayout(page);
    assert.ok(inside(layout.box), JSON.stringify(layout.box));
    assert.equal(layout.items.length, 21);
    assert.equal(layout.scrolls, true, "the menu scrolls");
    const long = layout.items.find((i) => i.text === LONG_DEVICE);
    assert.deepEqual([long.cut, long.title], [true, LONG_DEVICE]);
    for (const item of layout.items) assert.ok(item.markRight <= layout.box.right, `${item.text}: the check mark inside`);
    await page.screenshot({ path: screenshotPath("main-mic-menu-long") });
    // The last input can be chosen with the pointer as with the keyboard.
    await page.click(`[role="menuitemradio"]:has-text("Input 20 (Analog Mono)")`);
    await until(async () => (await calls(page)).some((c) => c.cmd === "set_audio_device"), "the choice");
    assert.deepEqual((await calls(page)).filter((c) => c.cmd === "set_audio_device").map((c) => c.args), [{ device: "Input 20 (Analog Mono)" }]);
    await page.close();
  });

  for (const [what, viewport] of [
    ["a short window", { width: 880, height: 420 }],
    ["a narrow window", { width: 560, height: 640 }],
    // The account menu (drawn in place, over its block) is taller than the room above the block.
    ["a very short window", { width: 880, height: 260 }],
  ]) {
    it(`in ${what} the microphone menu and the account menu still fit`, async () => {
      const { page } = await env.open("/", {
        viewport,
        answers: signedInAnswers({
          list_audio_devices: { value: DEVICES },
          get_user_info: { value: { ...USER_INFO, name: "Ada Augusta King, Countess of Lovelace", email: "ada.augusta.king.countess.of.lovelace@analytical-engine.example.org" } },
        }),
      });
      await until(() => page.$('[data-testid="mic-button"]'), "the page");
      await page.click('[data-testid="mic-button"]');
      await until(() => page.$('[role="menu"]'), "the menu");
      await page.waitForTimeout(100);
      const box = await page.$eval('[role="menu"]', (m) => m.getBoundingClientRect().toJSON());
      assert.ok(box.left >= 0 && box.top >= 0 && box.right <= viewport.width && box.bottom <= viewport.height, JSON.stringify(box));
      await page.keyboard.press("Escape");
      await until(() => page.$('[data-testid="user-menu"][data-signed-in="true"]'), "the account");
      await page.click('[data-testid="user-menu"]');
      await until(() => page.$('[role="menu"]'), "the account menu");
      const account = await page.$eval('[role="menu"]', (m) => ({
        box: m.getBoundingClientRect().toJSON(),
        name: m.querySelector('[data-testid="menu-name"]').title,
        line: m.querySelector('[data-testid="menu-account"]').title,
      }));
      assert.ok(account.box.top >= 0 && account.box.bottom <= viewport.height, JSON.stringify(account.box));
      assert.deepEqual([account.name, account.line], ["Ada Augusta King, Countess of Lovelace", "ada.augusta.king.countess.of.lovelace@analytical-engine.example.org"]);
      await page.close();
    });
  }
});

describe("the account block", () => {
  /**
   * Whether the name is cut, whether the badge shows, whether it stays in the room the name leaves it
   * (before the chevron), and the button's title.
   */
  const block = (page, name, plan) =>
    page.$eval('[data-testid="user-menu"]', (button, [name, plan]) => {
      const leaf = (text) => [...button.querySelectorAll("span")].find((s) => s.children.length === 0 && s.textContent === text);
      const badge = leaf(plan);
      name = leaf(name);
      const room = badge.parentElement.getBoundingClientRect().right;
      const chevron = button.querySelector("svg").getBoundingClientRect().left;
      return {
        nameCut: name.scrollWidth > name.clientWidth,
        badgeShown: badge.getClientRects().length > 0 && badge.clientWidth > 0,
        badgeInside: badge.getBoundingClientRect().right <= Math.min(room, chevron) + 0.5,
        title: button.title,
      };
    }, [name, plan]);

  // [name, plan, the name whole, the badge shown]
  for (const [name, plan, whole, badge] of [
    ["Ada Lovelace", "Pro", true, false],
    ["M", "Enterprise", true, true],
    ["Ada", "Pro", true, true],
    ["Ada Lo", "Enterprise", true, true],
    ["Maximilian Alexander von Habsburg-Lothringen", "Enterprise", false, false],
  ]) {
    it(`"${name}" with "${plan}": the name comes first, the badge takes what is left`, async () => {
      const { page } = await openMain(env, { answers: signedInAnswers({ get_user_info: { value: { ...USER_INFO, name, planName: plan } } }) });
      await until(async () => (await page.textContent('[data-testid="user-menu"]')).includes(name), "the name");
      await page.waitForTimeout(100);
      const b = await block(page, name, plan);
      assert.deepEqual([!b.nameCut, b.badgeShown, b.badgeInside], [whole, badge, true]);
      assert.equal(b.title, `${name}\nada@example.org\n${plan}`);
      await page.close();
    });
  }
});
