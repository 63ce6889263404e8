// The main page's start-up, account block, browser sign-in, connection pill and engine events.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { callNames, calls, dispatch, expectedOrigin, expectedWebHost, ICONS, settle, until, useBrowser } from "./harness.mjs";
import { firstStartAnswers, openMain, SETTINGS, signedInAnswers, VIEWPORT } from "./main-fixtures.mjs";

const env = useBrowser();

const text = (page, sel) => page.textContent(sel).then((t) => (t ?? "").trim());
const toasts = (page) => page.$$eval('[aria-live="polite"] [data-kind]', (els) => els.map((e) => [e.dataset.kind, e.textContent.trim()]));
const waiting = (page, cmd) => page.evaluate((c) => window.__qmTest.waiting(c), cmd);

describe("main page start-up", () => {
  it("loads settings and usage before it subscribes and draws; then asks for the status", async () => {
    const { page, consoleErrors } = await env.open("/", {
      viewport: VIEWPORT,
      answers: signedInAnswers({ get_settings: { defer: true }, get_usage: { defer: true } }),
    });
    await until(async () => (await waiting(page, "get_settings")) === 1, "get_settings");
    assert.equal(await page.$eval("#root", (r) => r.childElementCount), 0, "nothing drawn yet");
    assert.deepEqual(await callNames(page), ["get_settings"]);
    await settle(page, "get_settings", { value: { ...SETTINGS, user_name: "Ada Lovelace", user_phone: "ada@example.org" } });
    await until(async () => (await waiting(page, "get_usage")) === 1, "get_usage");
    assert.equal(await page.$eval("#root", (r) => r.childElementCount), 0, "still nothing drawn");
    await settle(page, "get_usage", { value: { totalTranscriptions: 7, todayTranscriptions: 2, todayDay: 1, totalCharacters: 10, totalDurationSecs: 5 } });
    await until(() => page.$("aside"), "the frame");
    await until(() => page.$('[data-testid="mic-card"]'), "the home page");
    const names = await callNames(page);
    assert.deepEqual(names.slice(0, 4), ["get_settings", "get_usage", "get_user_info", "get_ws_status"]);
    // The home page's own calls come after the frame's start-up.
    assert.deepEqual(names.slice(4).sort(), ["get_audio_device", "list_audio_devices", "start_mic_monitor"]);
    assert.equal(await text(page, '[data-testid="stat-total-value"]'), "7");
    assert.deepEqual(consoleErrors, []);
    await page.close();
  });

  it("a first start: signed out, Ctrl Shift V, zeros, and the pill until the status comes", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers() });
    assert.equal(await page.getAttribute('[data-testid="user-menu"]', "data-signed-in"), "false");
    assert.deepEqual(await page.$$eval('[data-testid="hotkey-card"] kbd', (k) => k.map((e) => e.textContent)), ["Ctrl", "Shift", "V"]);
    for (const id of ["stat-today", "stat-total", "stat-chars"]) assert.equal(await text(page, `[data-testid="${id}-value"]`), "0");
    assert.equal(await text(page, '[data-testid="stat-time-value"]'), "0s");
    assert.equal(await text(page, '[data-testid="ws-pill"]'), "Connecting…");
    assert.equal(await text(page, '[data-testid="credits-card"] p'), "Sign in to track credits");
    await dispatch(page, "ws_status", "connected");
    await until(async () => !(await page.$('[data-testid="ws-pill"]')), "the pill to go");
    await page.close();
  });

  it("a refused get_settings shows the fixed toast and starts signed out", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers({ get_settings: { error: "disk" } }), lang: "zh" });
    await until(async () => (await toasts(page)).length === 1, "the toast");
    assert.deepEqual(await toasts(page), [["error", "Failed to load settings"]]);
    assert.equal(await page.getAttribute('[data-testid="user-menu"]', "data-signed-in"), "false");
    await page.close();
  });
});

describe("connection pill", () => {
  for (const [status, en, zh] of [
    ["connecting", "Connecting…", "连接中…"],
    ["failed", "Unavailable", "不可用"],
  ]) {
    it(`shows ${status} in both languages, never taking the pointer`, async () => {
      for (const [lang, label] of [["en", en], ["zh", zh]]) {
        const { page } = await openMain(env, { lang, answers: firstStartAnswers({ get_ws_status: { value: status } }) });
        await until(async () => (await page.getAttribute('[data-testid="ws-pill"]', "data-status")) === status, status);
        assert.equal(await text(page, '[data-testid="ws-pill"]'), label);
        const look = await page.$eval('[data-testid="ws-pill"]', (el) => ({
          pointer: getComputedStyle(el).pointerEvents,
          colour: getComputedStyle(el).color,
          pulse: getComputedStyle(el.querySelector("span")).animationName,
        }));
        assert.equal(look.pointer, "none");
        assert.equal(look.pulse === "none", status === "failed", `dot pulses only while connecting (${look.pulse})`);
        await page.close();
      }
    });
  }

  it("follows ws_status events and hides while connected", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers({ get_ws_status: { value: "connected" } }) });
    await page.waitForTimeout(300);
    assert.equal(await page.$('[data-testid="ws-pill"]'), null);
    await dispatch(page, "ws_status", "failed");
    await until(async () => (await page.getAttribute('[data-testid="ws-pill"]', "data-status")) === "failed", "failed");
    await dispatch(page, "ws_status", "connecting");
    await until(async () => (await page.getAttribute('[data-testid="ws-pill"]', "data-status")) === "connecting", "connecting");
    await page.close();
  });
});

describe("account", () => {
  it("signed in: avatar initials, name, plan, and the menu with credits, plan, settings and sign-out", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers() });
    const block = '[data-testid="user-menu"]';
    await until(async () => (await text(page, block)).includes("Pro"), "the plan from get_user_info");
    assert.equal(await text(page, `${block} [data-testid="avatar"]`), "AL");
    await page.click(block);
    assert.equal(await text(page, '[data-testid="menu-name"]'), "Ada Lovelace");
    assert.equal(await text(page, '[data-testid="menu-account"]'), "ada@example.org");
    assert.equal(await text(page, '[data-testid="menu-credits"]'), "1,234");
    const menu = await page.$eval('[role="menu"]', (m) => m.getBoundingClientRect().toJSON());
    const trigger = await page.$eval(block, (m) => m.getBoundingClientRect().toJSON());
    assert.equal(menu.width, 208);
    assert.ok(menu.bottom <= trigger.top, "the menu opens above the block");
    assert.equal(menu.left, trigger.left);
    await page.click('[role="menuitem"]:has-text("Plan")');
    await until(async () => (await callNames(page)).includes("open_url"), "open_url");
    assert.deepEqual((await calls(page)).find((c) => c.cmd === "open_url").args, { url: expectedOrigin() });
    await page.click(block);
    await page.click('[role="menuitem"]:has-text("Sign out")');
    await until(async () => (await page.getAttribute(block, "data-signed-in")) === "false", "signed out");
    const names = await callNames(page);
    const i = names.indexOf("logout_user");
    assert.ok(i > 0);
    assert.deepEqual((await calls(page)).slice(i + 1).find((c) => c.cmd === "update_credit_balance")?.args, { balance: null });
    assert.equal(await text(page, '[data-testid="credits-card"] p'), "Sign in to track credits");
    await page.close();
  });

  it("a phone number alone names the user; a signed-in user without credits shows —", async () => {
    const { page } = await openMain(env, {
      answers: signedInAnswers({
        get_settings: { value: { ...SETTINGS, user_phone: "+86 138 0000 0000" } },
        get_user_info: { error: "no token" },
      }),
    });
    await page.click('[data-testid="user-menu"]');
    assert.equal(await text(page, '[data-testid="menu-name"]'), "+86 138 0000 0000");
    assert.equal(await text(page, '[data-testid="menu-account"]'), "+86 138 0000 0000");
    assert.equal(await text(page, '[data-testid="menu-credits"]'), "—");
    assert.equal(await text(page, '[data-testid="credits-card"] .text-2xl'), "—");
    await page.close();
  });

  it("shows an https avatar, never another scheme", async () => {
    const png = readFileSync(join(ICONS, "icon-transparent.png"));
    for (const [image, shown] of [
      ["https://localhost/avatar.png", true],
      ["http://localhost/avatar.png", false],
      ["javascript:alert(1)", false],
      ["data:image/png;base64,AAAA", false],
    ]) {
      const { page, outside } = await openMain(env, { answers: signedInAnswers({ get_user_info: { defer: true } }) });
      await page.route(image, (route) => route.fulfill({ status: 200, contentType: "image/png", body: png }));
      await settle(page, "get_user_info", { value: { name: "Ada Lovelace", email: "a@b", image } });
      await page.waitForTimeout(300);
      const avatar = await page.$eval('[data-testid="user-menu"] [data-testid="avatar"]', (a) => [a.tagName, a.getAttribute("src")]);
      assert.deepEqual(avatar, shown ? ["IMG", image] : ["SPAN", null], image);
      if (!shown) assert.deepEqual(outside, []);
      await page.close();
    }
  });

  it("a picture that fails to load gives way to the initials", async () => {
    const { page, outside } = await openMain(env, {
      answers: signedInAnswers({ get_user_info: { value: { name: "Ada Lovelace", email: "a@b", image: "https://localhost/missing.png" } } }),
    });
    await until(() => outside.includes("https://localhost/missing.png"), "the request");
    await until(
      async () => (await page.$eval('[data-testid="user-menu"] [data-testid="avatar"]', (a) => a.textContent)) === "AL",
      "the initials",
    );
    await page.close();
  });

  it("a focus gain asks for the status, and for the account only when signed in", async () => {
    for (const [answers, expected] of [
      [firstStartAnswers(), ["get_ws_status"]],
      [signedInAnswers(), ["get_ws_status", "get_user_info"]],
    ]) {
      const { page } = await openMain(env, { answers });
      await page.waitForTimeout(200);
      const before = (await callNames(page)).length;
      await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
      await page.waitForTimeout(100);
      const after = (await callNames(page)).slice(before).filter((c) => c !== "start_mic_monitor");
      assert.deepEqual(after, expected);
      await page.close();
    }
  });
});

describe("browser sign-in", () => {
  it("shows the address when it comes, copies it, and signs in with the answer", async () => {
    const { page } = await openMain(env, {
      answers: firstStartAnswers({ start_desktop_auth: { defer: true }, get_user_info: { value: { name: "Ada Lovelace", email: "ada@example.org", image: "", planId: "pro", planName: "Pro", creditBalance: 9, monthlyQuota: 10 } }, fetch_vocabulary: { value: [] } }),
    });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.click('[data-testid="user-menu"] button:has-text("Sign in")');
    await until(() => page.$('[data-testid="signin-dialog"]'), "the dialog");
    assert.equal(await text(page, '[data-testid="signin-description"]'), "Opening browser…");
    assert.ok(await page.$('[data-testid="signin-spinner"]'));
    assert.equal(await page.$('[data-testid="signin-url"]'), null);
    const url = "https://localhost/auth/desktop?port=43123&state=<b>x</b>";
    await dispatch(page, "desktop_auth_url", url);
    await until(() => page.$('[data-testid="signin-url"]'), "the address");
    assert.equal(await text(page, '[data-testid="signin-url"]'), url);
    await page.click('[data-testid="signin-url"]');
    await until(async () => (await toasts(page)).some(([k, t]) => k === "plain" && t === "Copied"), "the copied toast");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
    await settle(page, "start_desktop_auth", { value: { name: "Ada Lovelace", email: "ada@example.org", image: "" } });
    await until(async () => !(await page.$('[data-testid="signin-dialog"]')), "the dialog to close");
    await until(async () => (await page.getAttribute('[data-testid="user-menu"]', "data-signed-in")) === "true", "signed in");
    await until(async () => (await callNames(page)).includes("fetch_vocabulary"), "the vocabulary fetch");
    await page.close();
  });

  it("keeps a refusal in the dialog until cancel; cancelled closes it quietly", async () => {
    const { page } = await openMain(env, { lang: "zh", answers: firstStartAnswers({ start_desktop_auth: { defer: true } }) });
    await page.click('[data-testid="user-menu"] button:has-text("登录")');
    await settle(page, "start_desktop_auth", { error: "Timed out waiting for the browser <script>" });
    await until(() => page.$('[data-testid="signin-alert"]'), "the alert icon");
    assert.equal(await text(page, '[data-testid="signin-description"]'), "Timed out waiting for the browser <script>");
    assert.deepEqual(await toasts(page), []);
    await page.click('[data-testid="signin-dialog"] button:has-text("取消")');
    await until(async () => !(await page.$('[data-testid="signin-dialog"]')), "closed");
    assert.ok((await callNames(page)).includes("cancel_desktop_auth"));

    await page.click('[data-testid="user-menu"] button:has-text("登录")');
    await until(() => page.$('[data-testid="signin-spinner"]'), "a fresh dialog");
    await settle(page, "start_desktop_auth", { error: "cancelled" });
    await until(async () => !(await page.$('[data-testid="signin-dialog"]')), "closed by cancelled");
    assert.deepEqual(await toasts(page), []);
    await page.close();
  });

  it("an answer of a cancelled attempt leaves the next attempt's dialog alone", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers({ start_desktop_auth: { defer: true } }) });
    await page.click('[data-testid="user-menu"] button:has-text("Sign in")');
    await page.click('[data-testid="signin-dialog"] button:has-text("Cancel")');
    await page.click('[data-testid="user-menu"] button:has-text("Sign in")');
    await dispatch(page, "desktop_auth_url", "https://localhost/auth/desktop?second");
    // The first attempt ends late, with a success that no longer counts.
    await settle(page, "start_desktop_auth", { value: { name: "Eve", email: "eve@example.org", image: "" } });
    await page.waitForTimeout(200);
    assert.ok(await page.$('[data-testid="signin-spinner"]'));
    assert.equal(await text(page, '[data-testid="signin-url"]'), "https://localhost/auth/desktop?second");
    assert.equal(await page.getAttribute('[data-testid="user-menu"]', "data-signed-in"), "false");
    await page.close();
  });
});

describe("engine events", () => {
  it("an error event is a toast with the text as it came, never markup", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers() });
    const payload = 'Transcription failed: <img src=x onerror="window.__pwned=1"> & "quotes"';
    await dispatch(page, "error", payload);
    await until(async () => (await toasts(page)).length === 1, "the toast");
    assert.deepEqual(await toasts(page), [["error", payload]]);
    assert.equal(await page.$('[aria-live="polite"] img'), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.close();
  });

  it("credits_exhausted: the warning naming the service, 0 to the credit state, the card at 0", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers() });
    await until(async () => (await text(page, '[data-testid="credits-figure"]')) === "1234", "the balance");
    await dispatch(page, "credits_exhausted");
    await until(async () => (await toasts(page)).length === 1, "the warning");
    assert.deepEqual(await toasts(page), [["warning", `No credits — top up at ${expectedWebHost()}`]]);
    assert.equal(await text(page, '[data-testid="credits-figure"]'), "0");
    assert.deepEqual((await calls(page)).filter((c) => c.cmd === "update_credit_balance").map((c) => c.args), [{ balance: 0 }]);
    await page.close();
  });

  it("usage_updated reloads the counters, and the credits when signed in", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers() });
    await page.evaluate(() => {
      window.__qmTest.answers.get_usage = { value: { totalTranscriptions: 1235, todayTranscriptions: 13, todayDay: 1, totalCharacters: 2500000, totalDurationSecs: 59 } };
      window.__qmTest.answers.get_user_credits = { value: { balance: -3.5, monthlyQuota: 0, usedThisMonth: 2 } };
    });
    await dispatch(page, "usage_updated");
    await until(async () => (await text(page, '[data-testid="stat-total-value"]')) === "1235", "new counters");
    assert.equal(await text(page, '[data-testid="stat-chars-value"]'), "2.5M");
    assert.equal(await text(page, '[data-testid="stat-time-value"]'), "59s");
    // An overdrawn balance shows 0 and an empty bar.
    await until(async () => (await text(page, '[data-testid="credits-line"]')) === "0 / 1", "the overdrawn line");
    assert.equal(await text(page, '[data-testid="credits-figure"]'), "0");
    assert.equal(await page.$eval('[data-testid="credits-bar"]', (b) => b.style.width), "0%");
    await page.close();
  });
});
