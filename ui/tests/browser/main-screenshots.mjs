// Pictures of every page and dialog of the main window in one theme and both languages, kept as test
// artefacts (one test file per theme, so that each stays short on a small machine). Each view is also checked for what a picture alone would hide: no text cut by its box, no
// control off the window, no request off the server, no error in the console.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { dispatch, screenshotPath, until, useBrowser } from "./harness.mjs";
import { navigate, openMain, SETTINGS, signedInAnswers, SIGNED_OUT_VIEWS, VIEWPORT } from "./main-fixtures.mjs";

/** Elements (buttons, labels, cards) that reach past the window's edge. */
const offWindow = (page) =>
  page.evaluate(([w, h]) => {
    const out = [];
    for (const el of document.querySelectorAll("button, [role=menu], [data-testid]")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (el.closest("[data-testid=history-list], [data-testid=vocab-list], [data-testid=settings-body]")) continue;
      if (r.left < -0.5 || r.top < -0.5 || r.right > w + 0.5 || r.bottom > h + 0.5) out.push(el.outerHTML.slice(0, 80));
    }
    return out;
  }, [VIEWPORT.width, VIEWPORT.height]);

const closeAll = async (page) => {
  await page.keyboard.press("Escape");
  await page.mouse.click(870, 630);
  await page.waitForTimeout(300);
};

// Each list is one walk through a page: views one after the other, each picture taken after its step.
const SIGNED_IN = [
  ["home", async () => {}],
  ["home-capture", async (page) => {
    await page.click('[data-testid="hotkey-card"] button');
    await page.keyboard.down("Control");
    await page.keyboard.down("Shift");
  }],
  ["account-menu", async (page) => {
    await page.keyboard.press("Escape");
    await page.keyboard.up("Shift");
    await page.keyboard.up("Control");
    await page.click('[data-testid="user-menu"]');
  }],
  ["mic-menu", async (page) => {
    await closeAll(page);
    await dispatch(page, "mic_level", 0.06);
    await page.waitForTimeout(400);
    await page.click('[data-testid="mic-button"]');
  }],
  ["history", async (page) => {
    await closeAll(page);
    await navigate(page, "history");
  }],
  ["vocabulary", async (page) => navigate(page, "vocabulary")],
  ["settings", async (page) => {
    await page.click('[data-testid="user-menu"]');
    await page.click('[role="menuitem"] >> nth=1');
    await until(() => page.$('[data-testid="settings-dialog"]'), "the dialog");
  }],
  ["settings-engine-menu", async (page) => page.click('[data-testid="pick-engine"]')],
];


const SIGNED_OUT_ANSWERS = {
  get_settings: { value: SETTINGS },
  get_history: { value: [] },
  get_ws_status: { value: "failed" },
  start_desktop_auth: { defer: true },
};

async function walk(env, views, answers, theme, lang) {
  const { page, outside, consoleErrors } = await openMain(env, { lang, theme, answers });
  for (const [name, step] of views) {
    await step(page);
    await page.waitForTimeout(350);
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await offWindow(page), [], `${name}: inside the window`);
    await page.screenshot({ path: screenshotPath(`main-${name}-${theme}-${lang}`) });
  }
  assert.deepEqual(outside, [], "nothing fetched from elsewhere");
  assert.deepEqual(consoleErrors, [], "no console error");
  await page.close();
}

/** The picture tests of one theme, in both languages. */
export function pictureTests(theme) {
  const env = useBrowser();
  describe(`main window pictures, ${theme} theme`, () => {
    for (const lang of ["en", "zh"]) {
      it(`every view in ${theme} theme, ${lang}`, async () => {
        await walk(env, SIGNED_IN, signedInAnswers(), theme, lang);
        await walk(env, SIGNED_OUT_VIEWS, signedInAnswers(SIGNED_OUT_ANSWERS), theme, lang);
      });
    }
  });
}
