// The accessibility check (axe-core, WCAG 2 A and AA) of every main view in one theme and both languages
// (one test file per theme). The only findings allowed are the small texts below 4.5:1 that the theme's
// own colours give, each named below; every one of them must still be found, so that the list stays exact.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, it } from "node:test";
import { dispatch, until, useBrowser } from "./harness.mjs";
import { navigate, openMain, SETTINGS, signedInAnswers, SIGNED_OUT_VIEWS, USER_INFO } from "./main-fixtures.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22a", "wcag22aa"];

/**
 * The theme's own colours that stay below 4.5:1 in small text: where (a selector), the text and background
 * colours axe measures there, and the ratio.
 */
export const KEPT_COLOURS = [
  // The avatar's initials and the plan badge: the accent on a 15% accent tint.
  { theme: "light", where: "initials of the account block's avatar", selector: 'button[data-testid="user-menu"] [data-testid="avatar"]', fg: "#a16c12", bg: "#eee6d9", ratio: 3.63 },
  { theme: "light", where: "initials of the account block's avatar, block hovered", selector: 'button[data-testid="user-menu"] [data-testid="avatar"]', fg: "#a16c12", bg: "#dcd5c9", ratio: 3.08 },
  { theme: "light", where: "plan badge of the account block", selector: '[data-testid="plan-badge"]', fg: "#a16c12", bg: "#eee6d9", ratio: 3.63 },
  { theme: "light", where: "plan badge of the account block, block hovered", selector: '[data-testid="plan-badge"]', fg: "#a16c12", bg: "#dcd5c9", ratio: 3.08 },
  { theme: "light", where: "initials of the avatar in the account menu's header", selector: '[role="menu"] [data-testid="avatar"]', fg: "#a16c12", bg: "#e8e1d3", ratio: 3.45 },
  // The word counter from 80 words in the warning colour, at 100 in the destructive colour.
  { theme: "light", where: "word counter at 80 words and more", selector: '[data-testid="word-counter"], [data-testid="word-counter"] span', fg: "#a16c12", bg: "#fafafb", ratio: 4.31 },
  { theme: "light", where: "word counter at 100 words", selector: '[data-testid="word-counter"], [data-testid="word-counter"] span', fg: "#ed2c2c", bg: "#fafafb", ratio: 4.02 },
  { theme: "dark", where: "word counter at 100 words", selector: '[data-testid="word-counter"], [data-testid="word-counter"] span', fg: "#df3a3a", bg: "#111111", ratio: 4.31 },
  // The capture's prompt: the accent colour.
  { theme: "light", where: "prompt of the hotkey capture", selector: '[data-testid="hotkey-capturing"] span', fg: "#a16c12", bg: "#fafafb", ratio: 4.31 },
  // The sign-out item in the destructive colour.
  { theme: "light", where: "sign-out item of the account menu", selector: '[role="menuitem"].text-destructive', fg: "#ed2c2c", bg: "#f4f5f5", ratio: 3.84 },
  { theme: "dark", where: "sign-out item of the account menu", selector: '[role="menuitem"].text-destructive', fg: "#df3a3a", bg: "#141414", ratio: 4.21 },
  // The settings sections' titles: the muted text colour at 60%.
  { theme: "light", where: "section titles of the settings dialog", selector: '[data-testid="settings-body"] section > h3', fg: "#9ea0a5", bg: "#f3f3f3", ratio: 2.35 },
  { theme: "dark", where: "section titles of the settings dialog", selector: '[data-testid="settings-body"] section > h3', fg: "#5b5753", bg: "#131313", ratio: 2.59 },
];

const closeAll = async (page) => {
  await page.keyboard.press("Escape");
  await page.mouse.click(870, 630);
  await page.waitForTimeout(300);
};

const hotkeyButton = (page, n) => page.click(`[data-testid="hotkey-card"] button >> nth=${n}`);

// Each list is one walk through the window: views one after the other, each checked after its step.
const SIGNED_IN = [
  ["home", async () => {}],
  ["home-capture", async (page) => hotkeyButton(page, 0)],
  ["home-apply", async (page) => {
    await page.keyboard.press("Control+Shift+KeyK");
    await page.mouse.move(600, 40);
  }],
  ["home-apply-hover", async (page) => page.hover('[data-testid="hotkey-card"] button >> nth=1')],
  ["home-toasts", async (page) => {
    await hotkeyButton(page, 0);
    await page.mouse.move(600, 40);
    await dispatch(page, "error", "Transcription failed: the service did not answer");
    await dispatch(page, "credits_exhausted");
  }],
  ["account-menu", async (page) => page.click('[data-testid="user-menu"]')],
  ["mic-menu", async (page) => {
    await closeAll(page);
    await dispatch(page, "mic_level", 0.06);
    await page.click('[data-testid="mic-button"]');
  }],
  ["history", async (page) => {
    await closeAll(page);
    await navigate(page, "history");
  }],
  ["history-no-results", async (page) => page.fill('[data-testid="history-search"]', "zzz")],
  ["vocabulary", async (page) => navigate(page, "vocabulary")],
  ["vocabulary-duplicate", async (page) => page.fill('[data-testid="vocab-input"]', "typescript")],
  ["settings", async (page) => {
    await page.click('[data-testid="user-menu"]');
    await page.click('[role="menuitem"] >> nth=1');
    await until(() => page.$('[data-testid="settings-dialog"]'), "the dialog");
  }],
  ["settings-engine-menu", async (page) => page.click('[data-testid="pick-engine"]')],
];

const words = (n) => Array.from({ length: n }, (_, i) => `word${i}`);
const VOCABULARY_80 = [["vocabulary-80", async (page) => navigate(page, "vocabulary")]];
const VOCABULARY_FULL = [["vocabulary-full", async (page) => navigate(page, "vocabulary")]];


// A short name of two words, so that the plan badge shows beside it and the initials are two letters; the connection still opening.
const signedIn = (extra = {}) =>
  signedInAnswers({ get_user_info: { value: { ...USER_INFO, name: "Ada L." } }, get_ws_status: { value: "connecting" }, ...extra });
const withWords = (n) => signedIn({ get_settings: { value: { ...SETTINGS, user_name: "Ada", prompt_words: words(n) } } });
const SIGNED_OUT_ANSWERS = signedInAnswers({
  get_settings: { value: SETTINGS },
  get_history: { value: [] },
  get_ws_status: { value: "failed" },
  start_desktop_auth: { defer: true },
});

/** Runs axe on the page as it is; the findings, each with the kept colour it matches (or null). */
function check(page, theme) {
  return page.evaluate(
    async ([tags, kept, theme]) => {
      // Under an open dialog the page is inert and not checked here (its own views are): out of sight, it
      // keeps axe from taking the dialog's texts for covered ones.
      const behind = [...document.querySelectorAll("[inert]")];
      for (const el of behind) el.style.visibility = "hidden";
      const result = await window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
      for (const el of behind) el.style.visibility = "";
      const out = [];
      for (const rule of result.violations) {
        for (const node of rule.nodes) {
          const el = document.querySelector(node.target[0]);
          const data = node.any[0]?.data ?? {};
          const match =
            rule.id === "color-contrast"
              ? kept.find((k) => k.theme === theme && el?.matches(k.selector) && k.fg === data.fgColor && k.bg === data.bgColor)
              : undefined;
          out.push({
            rule: rule.id,
            html: node.html.slice(0, 120),
            measured: rule.id === "color-contrast" ? `${data.fgColor} on ${data.bgColor}, ${data.contrastRatio}:1` : node.failureSummary,
            kept: match ? `${match.where} (${match.ratio})` : null,
            ratioAsListed: match ? match.ratio === data.contrastRatio : null,
          });
        }
      }
      return out;
    },
    [TAGS, KEPT_COLOURS, theme],
  );
}

async function walk(env, views, answers, theme, lang, found) {
  const { page, consoleErrors } = await openMain(env, { lang, theme, answers });
  await page.evaluate(AXE);
  // Colours at rest: no pulsing or fading while axe measures.
  await page.addStyleTag({ content: "*, *::before, *::after { animation: none !important; transition: none !important; }" });
  const problems = [];
  for (const [name, step] of views) {
    await step(page);
    await page.waitForTimeout(350);
    for (const f of await check(page, theme)) {
      if (!f.kept) problems.push(`${name}: ${f.rule}: ${f.measured}: ${f.html}`);
      else if (!f.ratioAsListed) problems.push(`${name}: ${f.kept} measures ${f.measured}`);
      else found.add(f.kept);
    }
  }
  assert.deepEqual(problems, [], `${theme}, ${lang}`);
  // The error event of the toasts' view is logged.
  assert.deepEqual(consoleErrors.filter((e) => !e.startsWith("Backend error: ")), [], "no other console error");
  await page.close();
}

/** The check of every main view in one theme, in both languages. */
export function accessibilityTests(theme) {
  const env = useBrowser();
  describe(`accessibility of the main window, ${theme} theme`, () => {
    const found = new Set();
    for (const lang of ["en", "zh"]) {
      it(`every view in ${theme} theme, ${lang}: nothing but the theme's own colours listed`, async () => {
        await walk(env, SIGNED_IN, signedIn(), theme, lang, found);
        await walk(env, VOCABULARY_80, withWords(80), theme, lang, found);
        await walk(env, VOCABULARY_FULL, withWords(100), theme, lang, found);
        await walk(env, SIGNED_OUT_VIEWS, SIGNED_OUT_ANSWERS, theme, lang, found);
      });
    }
    it(`every colour listed for ${theme} theme is still found`, () => {
      const listed = KEPT_COLOURS.filter((k) => k.theme === theme).map((k) => `${k.where} (${k.ratio})`);
      assert.deepEqual(listed.filter((k) => !found.has(k)), []);
    });
  });
}
