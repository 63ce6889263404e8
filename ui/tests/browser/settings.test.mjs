// The settings dialog: opening, every control, closing, the update flow through the platform, and the names
// that a screen reader gets for the controls of the dialog and of the rest of the window.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { callNames, calls, settle, until, useBrowser } from "./harness.mjs";
import { firstStartAnswers, navigate, openMain, SETTINGS, signedInAnswers } from "./main-fixtures.mjs";

const env = useBrowser();

const text = (page, sel) => page.textContent(sel).then((t) => (t ?? "").trim());
const toasts = (page) => page.$$eval('[aria-live="polite"] [data-kind]', (els) => els.map((e) => [e.dataset.kind, e.textContent.trim()]));
const argsOf = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
const count = async (page, cmd) => (await callNames(page)).filter((c) => c === cmd).length;

async function openSettings(page) {
  await page.click('[data-testid="user-menu"] button[aria-label="Settings"], [data-testid="user-menu"] button[aria-label="设置"]');
  await until(() => page.$('[data-testid="settings-dialog"]'), "the dialog");
  await page.waitForTimeout(250);
}

async function choose(page, picker, label) {
  await page.click(`[data-testid="${picker}"]`);
  await page.click(`[role="menu"] [role="menuitemradio"]:has-text("${label}")`);
}

const menuItems = (page) =>
  page.$$eval('[role="menu"] [role="menuitemradio"]', (els) => els.map((e) => [e.querySelector("span span").textContent, e.getAttribute("aria-checked")]));

describe("settings dialog", () => {
  it("opens with the three queries, shows the sections in order, and closes by button, backdrop and Escape", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers() });
    const before = (await callNames(page)).length;
    await openSettings(page);
    await until(async () => (await text(page, '[data-testid="row-about"]')).includes("v0.2.9"), "the version");
    assert.deepEqual((await callNames(page)).slice(before).sort(), ["get_settings", "plugin:app|version", "plugin:autostart|is_enabled"]);
    const sections = await page.$$eval('[data-testid="settings-body"] h3', (h) => h.map((e) => e.textContent));
    assert.deepEqual(sections, ["Appearance", "Behavior", "Speech recognition", "About"]);
    const rows = await page.$$eval('[data-testid="settings-body"] [data-testid^="row-"]', (r) => r.map((e) => e.dataset.testid));
    assert.deepEqual(rows, ["row-language", "row-theme", "row-autostart", "row-retention", "row-postprocess", "row-engine", "row-translate", "row-about"]);
    const panel = await page.$eval('[data-testid="settings-dialog"]', (d) => d.getBoundingClientRect().width);
    assert.ok(panel <= 672, `${panel}`);
    await page.click('[data-testid="settings-close"]');
    await until(async () => !(await page.$('[data-testid="settings-dialog"]')), "closed by the button");
    await openSettings(page);
    await page.mouse.click(10, 10);
    await until(async () => !(await page.$('[data-testid="settings-dialog"]')), "closed by the backdrop");
    await openSettings(page);
    await page.keyboard.press("Escape");
    await until(async () => !(await page.$('[data-testid="settings-dialog"]')), "closed by Escape");
    await page.close();
  });

  it("switches the language at once and stores it; anything but en counts as Chinese", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers(), lang: "fr" });
    await openSettings(page);
    assert.equal(await text(page, '[data-testid="pick-language"]'), "中文");
    await choose(page, "pick-language", "English");
    await until(async () => (await text(page, '[data-testid="settings-dialog"] h2')) === "Settings", "English");
    assert.equal(await page.evaluate(() => localStorage.getItem("ui_lang")), "en");
    assert.equal(await text(page, 'nav button[data-page="history"]'), "History");
    await choose(page, "pick-language", "中文");
    await until(async () => (await text(page, '[data-testid="settings-dialog"] h2')) === "设置", "Chinese");
    assert.equal(await text(page, 'nav button[data-page="history"]'), "历史记录");
    assert.equal(await page.evaluate(() => localStorage.getItem("ui_lang")), "zh");
    await page.close();
  });

  it("chooses the theme through the store and web storage", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers(), theme: "light" });
    await openSettings(page);
    await choose(page, "pick-theme", "Dark");
    await until(() => page.evaluate(() => document.documentElement.classList.contains("dark")), "dark");
    assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "dark");
    await choose(page, "pick-theme", "System");
    await until(async () => !(await page.evaluate(() => document.documentElement.classList.contains("dark"))), "system (light)");
    assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "system");
    await page.close();
  });

  it("start at login: every click is sent; a refusal keeps the old side", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers() });
    await openSettings(page);
    const sw = '[data-testid="switch-autostart"]';
    assert.equal(await page.getAttribute(sw, "data-value"), "false");
    await page.click(`${sw} button:has-text("On")`);
    await until(async () => (await page.getAttribute(sw, "data-value")) === "true", "on");
    await page.click(`${sw} button:has-text("On")`);
    await until(async () => (await count(page, "plugin:autostart|enable")) === 2, "sent again");
    await page.evaluate(() => (window.__qmTest.answers["plugin:autostart|disable"] = { error: "no autostart folder" }));
    await page.click(`${sw} button:has-text("Off")`);
    await until(async () => (await count(page, "plugin:autostart|disable")) === 1, "disable");
    await page.waitForTimeout(100);
    assert.equal(await page.getAttribute(sw, "data-value"), "true");
    assert.deepEqual(await toasts(page), []);
    await page.close();
  });

  it("retention: the current choice sends nothing, one change at a time, a refusal keeps the old one", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers({ set_history_retention: { defer: true } }) });
    await openSettings(page);
    assert.equal(await text(page, '[data-testid="pick-retention"]'), "1 week");
    await choose(page, "pick-retention", "1 week");
    await page.waitForTimeout(100);
    assert.equal(await count(page, "set_history_retention"), 0);
    await choose(page, "pick-retention", "1 month");
    assert.equal(await page.$eval('[data-testid="pick-retention"]', (b) => b.disabled), true);
    await settle(page, "set_history_retention", { value: null });
    await until(async () => (await text(page, '[data-testid="pick-retention"]')) === "1 month", "1 month");
    assert.deepEqual(await argsOf(page, "set_history_retention"), [{ retention: "30d" }]);
    await choose(page, "pick-retention", "Forever");
    await settle(page, "set_history_retention", { error: "Failed to save settings" });
    await until(async () => !(await page.$eval('[data-testid="pick-retention"]', (b) => b.disabled)), "done");
    assert.equal(await text(page, '[data-testid="pick-retention"]'), "1 month");
    assert.deepEqual(await toasts(page), []);
    await page.close();
  });

  it("engine: an unknown stored value is written out without a check; a refusal only logs", async () => {
    const { page, consoleErrors } = await openMain(env, {
      answers: firstStartAnswers({ get_settings: { value: { ...SETTINGS, stt_engine: "whisper-x" } }, set_stt_engine: { error: "Invalid engine: elevenlabs" } }),
    });
    await openSettings(page);
    await until(async () => (await text(page, '[data-testid="pick-engine"]')) === "whisper-x", "the stored value");
    await page.click('[data-testid="pick-engine"]');
    assert.deepEqual(await menuItems(page), [
      ["Standard", "false"],
      ["Pro", "false"],
    ]);
    assert.ok((await text(page, '[role="menu"]')).includes("4 credits/min"));
    await page.click('[role="menuitemradio"]:has-text("Pro")');
    await until(async () => (await count(page, "set_stt_engine")) === 1, "the call");
    await page.waitForTimeout(100);
    assert.equal(await text(page, '[data-testid="pick-engine"]'), "whisper-x");
    assert.deepEqual(await toasts(page), []);
    assert.ok(consoleErrors.some((e) => e.startsWith("Failed to set STT engine:")), consoleErrors.join("|"));
    await page.close();
  });

  it("post-processing and translation send every choice, the current one too", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers() });
    await openSettings(page);
    const sw = '[data-testid="switch-postprocess"]';
    await page.click(`${sw} button:has-text("Off")`);
    await page.click(`${sw} button:has-text("On")`);
    await until(async () => (await page.getAttribute(sw, "data-value")) === "true", "on");
    assert.deepEqual(await argsOf(page, "set_post_process"), [{ enabled: false }, { enabled: true }]);
    await choose(page, "pick-translate", "No translation");
    await choose(page, "pick-translate", "Translate to English");
    await until(async () => (await text(page, '[data-testid="pick-translate"]')) === "Translate to English", "English");
    await page.evaluate(() => (window.__qmTest.answers.set_translate_to = { error: "x" }));
    await choose(page, "pick-translate", "Translate to Chinese");
    await until(async () => (await count(page, "set_translate_to")) === 3, "three calls");
    await page.waitForTimeout(100);
    assert.equal(await text(page, '[data-testid="pick-translate"]'), "Translate to English");
    assert.deepEqual(await argsOf(page, "set_translate_to"), [{ lang: null }, { lang: "en" }, { lang: "zh" }]);
    await page.close();
  });

  it("a reopened dialog shows the last values until get_settings answers", async () => {
    const { page } = await openMain(env, {
      answers: signedInAnswers({ get_settings: { value: { ...SETTINGS, user_name: "Ada", stt_engine: "elevenlabs", history_retention: "1d" } } }),
    });
    await page.click('[data-testid="user-menu"]');
    await page.click('[role="menuitem"]:has-text("Settings")');
    await until(async () => (await text(page, '[data-testid="pick-engine"]')) === "Pro", "Pro");
    await page.keyboard.press("Escape");
    await until(async () => !(await page.$('[data-testid="settings-dialog"]')), "closed");
    await page.evaluate(() => (window.__qmTest.answers.get_settings = { defer: true }));
    await page.click('[data-testid="user-menu"]');
    await page.click('[role="menuitem"]:has-text("Settings")');
    await until(() => page.$('[data-testid="settings-dialog"]'), "reopened");
    assert.equal(await text(page, '[data-testid="pick-engine"]'), "Pro");
    assert.equal(await text(page, '[data-testid="pick-retention"]'), "1 day");
    await settle(page, "get_settings", { value: { ...SETTINGS, stt_engine: "doubao", history_retention: null } });
    await until(async () => (await text(page, '[data-testid="pick-engine"]')) === "Standard", "the fresh answer");
    assert.equal(await text(page, '[data-testid="pick-retention"]'), "1 week", "null takes the initial value");
    await page.close();
  });
});

const CONTROL_ROLES = new Set(["dialog", "button", "radiogroup", "radio", "textbox"]);

/**
 * The one element that `region` selects, in the browser's own accessibility tree, in document order: each
 * control as [role, name, description], a radio with its checked state after them.
 */
async function controlTree(page, region) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector: region });
    assert.equal(nodeIds.length, 1, `one ${region} in the page`);
    const { node } = await cdp.send("DOM.describeNode", { nodeId: nodeIds[0] });
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const out = [];
    const visit = (n) => {
      const role = n.role?.value;
      if (!n.ignored && CONTROL_ROLES.has(role)) {
        const row = [role, n.name?.value ?? "", n.description?.value ?? ""];
        if (role === "radio") row.push(n.properties?.find((p) => p.name === "checked")?.value.value ?? null);
        out.push(row);
      }
      for (const id of n.childIds ?? []) if (byId.has(id)) visit(byId.get(id));
    };
    const top = nodes.filter((n) => n.backendDOMNodeId === node.backendNodeId);
    assert.equal(top.length, 1, `${region} in the accessibility tree`);
    visit(top[0]);
    return out;
  } finally {
    await cdp.detach();
  }
}

// The views whose controls are read: the answers the page gets, how to reach the view, and the part read.
const VIEWS = {
  "settings dialog": {
    answers: firstStartAnswers(),
    region: '[role="dialog"]',
    open: async (page) => {
      await openSettings(page);
      await until(async () => (await text(page, '[data-testid="row-about"]')).includes("v0.2.9"), "the answers");
    },
  },
  "title bar": { answers: firstStartAnswers(), region: "header", open: async () => {} },
  toast: {
    answers: firstStartAnswers({ get_settings: { error: "no settings" } }),
    region: '[aria-live="polite"]',
    open: (page) => until(() => page.$('[aria-live="polite"] [data-kind="error"]'), "the toast"),
  },
  "history search": {
    answers: signedInAnswers(),
    region: ':has(> [data-testid="history-search"])',
    open: async (page) => {
      await navigate(page, "history");
      await page.fill('[data-testid="history-search"]', "milk");
    },
  },
  "vocabulary search": {
    answers: signedInAnswers(),
    region: ':has(> [data-testid="vocab-search"])',
    open: async (page) => {
      await navigate(page, "vocabulary");
      await page.fill('[data-testid="vocab-search"]', "type");
    },
  },
};

const switchRadios = (off, on) => [
  ["radio", off, "", "true"],
  ["radio", on, "", "false"],
];

// [language, view, its controls as a screen reader gets them: every name in the language (a settings
// control named by its row's label, a picker then by its choice, and described by the row's description)]
const NAMED_CONTROLS = [
  [
    "en",
    "settings dialog",
    [
      ["dialog", "Settings", ""],
      ["button", "Close", ""],
      ["button", "Language English", ""],
      ["button", "Theme System", ""],
      ["radiogroup", "Start at login", "Open Quillmoran when you log in"],
      ...switchRadios("Off", "On"),
      ["button", "Keep history 1 week", "Older entries are deleted automatically"],
      ["radiogroup", "Format and clean up", "Add punctuation and tidy the text"],
      ...switchRadios("Off", "On"),
      ["button", "Speech recognition Standard", ""],
      ["button", "Translation No translation", ""],
      ["button", "Check for updates", ""],
    ],
  ],
  [
    "zh",
    "settings dialog",
    [
      ["dialog", "设置", ""],
      ["button", "关闭", ""],
      ["button", "界面语言 中文", ""],
      ["button", "主题 跟随系统", ""],
      ["radiogroup", "开机启动", "登录系统时自动打开 Quillmoran"],
      ...switchRadios("关", "开"),
      ["button", "历史保留 1 周", "超过期限的记录会自动删除"],
      ["radiogroup", "格式整理", "添加标点并整理文本"],
      ...switchRadios("关", "开"),
      ["button", "语音识别 标准", ""],
      ["button", "翻译 不翻译", ""],
      ["button", "检查更新", ""],
    ],
  ],
  ["en", "title bar", [["button", "Minimize", ""], ["button", "Close", ""]]],
  ["zh", "title bar", [["button", "最小化", ""], ["button", "关闭", ""]]],
  ["en", "toast", [["button", "Close", ""]]],
  ["zh", "toast", [["button", "关闭", ""]]],
  ["en", "history search", [["textbox", "Search history…", ""], ["button", "Clear search", ""]]],
  ["zh", "history search", [["textbox", "搜索历史记录…", ""], ["button", "清除搜索", ""]]],
  ["en", "vocabulary search", [["textbox", "Search words…", ""], ["button", "Clear search", ""]]],
  ["zh", "vocabulary search", [["textbox", "搜索词语…", ""], ["button", "清除搜索", ""]]],
];

describe("controls for a screen reader", () => {
  for (const [lang, view, expected] of NAMED_CONTROLS) {
    it(`${lang}, ${view}: every control is named in the language`, async () => {
      const { answers, region, open } = VIEWS[view];
      const { page } = await openMain(env, { answers, lang });
      await open(page);
      assert.deepEqual(await controlTree(page, region), expected);
      await page.close();
    });
  }
});

describe("update flow", () => {
  it("an offered update is downloaded, installed and the program restarted, without asking", async () => {
    const { page } = await openMain(env, {
      answers: firstStartAnswers({
        "plugin:updater|check": { defer: true },
        "plugin:updater|download_and_install": { defer: true },
      }),
    });
    await openSettings(page);
    await page.click('[data-testid="update-button"]');
    await until(async () => (await text(page, '[data-testid="update-button"]')) === "Checking…", "checking");
    assert.equal(await page.$eval('[data-testid="update-button"]', (b) => b.disabled), true);
    await settle(page, "plugin:updater|check", { value: { rid: 7, currentVersion: "0.2.9", version: "0.3.0" } });
    await until(async () => (await count(page, "plugin:updater|download_and_install")) === 1, "the install");
    assert.deepEqual(await argsOf(page, "plugin:updater|download_and_install"), [{ rid: 7 }]);
    assert.equal(await count(page, "plugin:process|restart"), 0);
    await settle(page, "plugin:updater|download_and_install", { value: null });
    await until(async () => (await count(page, "plugin:process|restart")) === 1, "the restart");
    const names = await callNames(page);
    assert.deepEqual(names.filter((c) => c.startsWith("plugin:updater|") || c.startsWith("plugin:process|")), [
      "plugin:updater|check",
      "plugin:updater|download_and_install",
      "plugin:process|restart",
    ]);
    await page.close();
  });

  for (const [what, answers, toast] of [
    ["none offered", { "plugin:updater|check": { value: null } }, ["success", "Up to date"]],
    ["the check refused", { "plugin:updater|check": { error: "Could not fetch a valid release JSON" } }, ["error", "Check failed"]],
    [
      "the install refused",
      { "plugin:updater|check": { value: { rid: 1, version: "0.3.0" } }, "plugin:updater|download_and_install": { error: "signature" } },
      ["error", "Check failed"],
    ],
    [
      "the restart refused",
      { "plugin:updater|check": { value: { rid: 1, version: "0.3.0" } }, "plugin:process|restart": { error: "x" } },
      ["error", "Check failed"],
    ],
  ]) {
    it(`${what}: a toast, then the button is ready again`, async () => {
      const { page } = await openMain(env, { answers: firstStartAnswers(answers) });
      await openSettings(page);
      await page.click('[data-testid="update-button"]');
      await until(async () => (await toasts(page)).length === 1, "the toast");
      assert.deepEqual(await toasts(page), [toast]);
      await until(async () => (await text(page, '[data-testid="update-button"]')) === "Check for updates", "idle");
      await page.close();
    });
  }
});
