// The vocabulary page: loading, adding, removing, the limits, the duplicate note and refusals.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { callNames, calls, settle, until, useBrowser } from "./harness.mjs";
import { navigate, openMain, SETTINGS, signedInAnswers } from "./main-fixtures.mjs";

const env = useBrowser();

const words = (page) => page.$$eval('[data-testid="vocab-row"] span', (s) => s.map((e) => e.textContent));
const toasts = (page) => page.$$eval('[aria-live="polite"] [data-kind]', (els) => els.map((e) => [e.dataset.kind, e.textContent.trim()]));
const addDisabled = (page) => page.$eval('[data-testid="vocab-add"]', (b) => b.disabled);
const lastSaved = async (page) => (await calls(page)).filter((c) => c.cmd === "set_prompt_words").at(-1)?.args.words;

async function vocabularyPage(promptWords, extra = {}) {
  const opened = await openMain(env, {
    answers: signedInAnswers({ get_settings: { value: { ...SETTINGS, user_name: "Ada", prompt_words: promptWords } }, ...extra }),
  });
  await navigate(opened.page, "vocabulary");
  return opened;
}

describe("vocabulary page", () => {
  it("loads stored words trimmed, once regardless of case, without writing back", async () => {
    const { page } = await vocabularyPage([" Quill ", "quill", "Moran", "a b c d e f", "<b>x</b>"]);
    await until(async () => (await words(page)).length === 3, "three words");
    assert.deepEqual(await words(page), ["Quill", "Moran", "<b>x</b>"]);
    assert.equal(await page.textContent('[data-testid="word-counter"]'), "3/100");
    assert.ok(!(await callNames(page)).includes("set_prompt_words"));
    await page.close();
  });

  it("adds with Enter and the button, saves, then offers the list to the service", async () => {
    const { page } = await vocabularyPage(["Quill"]);
    await until(async () => (await words(page)).length === 1, "the word");
    await page.fill('[data-testid="vocab-input"]', "  TypeScript  ");
    await page.press('[data-testid="vocab-input"]', "Enter");
    await until(async () => (await words(page)).length === 2, "added");
    assert.equal(await page.inputValue('[data-testid="vocab-input"]'), "");
    assert.deepEqual(await lastSaved(page), ["Quill", "TypeScript"]);
    await until(async () => (await callNames(page)).includes("push_vocabulary"), "the push");
    assert.deepEqual((await calls(page)).find((c) => c.cmd === "push_vocabulary").args, { words: ["Quill", "TypeScript"] });
    await page.fill('[data-testid="vocab-input"]', "张三");
    await page.click('[data-testid="vocab-add"]');
    await until(async () => (await words(page)).length === 3, "added by the button");
    await page.close();
  });

  it("Enter while an input method is composing adds nothing", async () => {
    const { page } = await vocabularyPage(["Quill"]);
    await until(async () => (await words(page)).length === 1, "the word");
    await page.fill('[data-testid="vocab-input"]', "zhang");
    await page.$eval('[data-testid="vocab-input"]', (input) => {
      input.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", isComposing: true, bubbles: true, cancelable: true }));
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Process", keyCode: 229, code: "Enter", bubbles: true, cancelable: true }));
    });
    await page.waitForTimeout(100);
    assert.ok(!(await callNames(page)).includes("set_prompt_words"));
    assert.equal(await page.inputValue('[data-testid="vocab-input"]'), "zhang");
    await page.close();
  });

  it("a duplicate in another case gets the note; too long or too many parts only disable the button", async () => {
    const { page } = await vocabularyPage(["Quill"]);
    await until(async () => (await words(page)).length === 1, "the word");
    for (const [typed, note] of [
      ["QUILL", true],
      ["one two three four five six", false],
      ["x".repeat(51), false],
      ["   ", false],
    ]) {
      await page.fill('[data-testid="vocab-input"]', typed);
      assert.equal(await addDisabled(page), true, typed);
      if (note) await until(() => page.$('[data-testid="vocab-duplicate"]'), "the note");
      else await until(async () => !(await page.$('[data-testid="vocab-duplicate"]')), "no note");
      await page.press('[data-testid="vocab-input"]', "Enter");
    }
    assert.equal(await page.$('[data-testid="vocab-duplicate"]'), null);
    assert.ok(!(await callNames(page)).includes("set_prompt_words"));
    await page.fill('[data-testid="vocab-input"]', "one two three four five");
    assert.equal(await addDisabled(page), false);
    await page.close();
  });

  it("counts towards 100: warning from 80, full at 100 with the input disabled", async () => {
    const list = (n) => Array.from({ length: n }, (_, i) => `word${i}`);
    const colour = (page) => page.$eval('[data-testid="word-counter"]', (c) => c.className);
    let { page } = await vocabularyPage(list(79));
    await until(async () => (await page.textContent('[data-testid="word-counter"]')) === "79/100", "79");
    assert.match(await colour(page), /text-muted-foreground/);
    await page.fill('[data-testid="vocab-input"]', "eighty");
    await page.press('[data-testid="vocab-input"]', "Enter");
    await until(async () => (await page.textContent('[data-testid="word-counter"]')) === "80/100", "80");
    assert.match(await colour(page), /text-warning/);
    await page.close();

    ({ page } = await vocabularyPage(list(99)));
    await until(async () => (await page.textContent('[data-testid="word-counter"]')) === "99/100", "99");
    await page.fill('[data-testid="vocab-input"]', "hundredth");
    await page.click('[data-testid="vocab-add"]');
    await until(async () => (await page.textContent('[data-testid="word-counter"]')) === "100/100", "100");
    assert.match(await colour(page), /text-destructive/);
    assert.equal(await page.$eval('[data-testid="vocab-input"]', (i) => i.disabled), true);
    assert.equal(await page.getAttribute('[data-testid="vocab-input"]', "placeholder"), "Word limit reached (100)");
    assert.equal(await addDisabled(page), true);
    await page.close();
  });

  it("removes a word; a refused save keeps the list and does not push; nothing while saving", async () => {
    const { page } = await vocabularyPage(["Quill", "Moran"], { set_prompt_words: { defer: true } });
    await until(async () => (await words(page)).length === 2, "two words");
    await page.hover('[data-testid="vocab-row"] >> nth=0');
    await page.click('button[aria-label="Remove Quill"]');
    // While the save runs, another removal does nothing.
    await page.hover('[data-testid="vocab-row"] >> nth=1');
    assert.equal(await page.$eval('button[aria-label="Remove Moran"]', (b) => b.disabled), true);
    await page.$eval('button[aria-label="Remove Moran"]', (b) => b.click());
    await settle(page, "set_prompt_words", { error: "Failed to save settings: <read-only>" });
    await until(async () => (await toasts(page)).length === 1, "the refusal");
    assert.deepEqual(await toasts(page), [["error", "Failed to save settings: <read-only>"]]);
    assert.deepEqual(await words(page), ["Quill", "Moran"]);
    assert.ok(!(await callNames(page)).includes("push_vocabulary"));
    assert.equal((await callNames(page)).filter((c) => c === "set_prompt_words").length, 1);

    await page.evaluate(() => (window.__qmTest.answers.set_prompt_words = { value: null }));
    await page.hover('[data-testid="vocab-row"] >> nth=0');
    await page.click('button[aria-label="Remove Quill"]');
    await until(async () => (await words(page)).join() === "Moran", "removed");
    assert.deepEqual(await lastSaved(page), ["Moran"]);
    await page.close();
  });

  it("searches the words; no results quotes the text", async () => {
    const { page } = await vocabularyPage(["Quill", "Moran", "quilt"]);
    await until(async () => (await words(page)).length === 3, "three");
    await page.fill('[data-testid="vocab-search"]', " QUIL");
    await until(async () => (await words(page)).length === 2, "two matches");
    await page.fill('[data-testid="vocab-search"]', "zz");
    await until(() => page.$('[data-testid="vocab-no-results"]'), "no results");
    assert.equal((await page.textContent('[data-testid="vocab-no-results"]')).trim(), 'No results for "zz"');
    await page.close();
  });

  it("reloads the list when a browser sign-in has fetched the service's words", async () => {
    const { page } = await openMain(env, {
      answers: {
        ...signedInAnswers({ get_settings: { value: { ...SETTINGS, prompt_words: ["Local"] } } }),
        start_desktop_auth: { defer: true },
        fetch_vocabulary: { defer: true },
      },
    });
    await navigate(page, "vocabulary");
    await until(async () => (await words(page)).join() === "Local", "the local word");
    await page.click('[data-testid="user-menu"] button:has-text("Sign in")');
    await settle(page, "start_desktop_auth", { value: { name: "Ada", email: "ada@example.org", image: "" } });
    // The native side stored the service's words before it answers.
    await page.evaluate(() => (window.__qmTest.answers.get_settings.value.prompt_words = ["Local", "Remote"]));
    await until(async () => (await page.evaluate(() => window.__qmTest.waiting("fetch_vocabulary"))) === 1, "the fetch");
    await settle(page, "fetch_vocabulary", { value: ["Local", "Remote"] });
    await until(async () => (await words(page)).join() === "Local,Remote", "the reloaded list");
    await page.close();
  });

  // [signed in, language, title, text]
  for (const [signedIn, lang, title, desc] of [
    [true, "en", "Synced with your account", "While you are signed in, the list is kept in sync with your account."],
    [false, "en", "Kept on this computer", "Sign in to keep the list in sync with your account."],
    [true, "zh", "与账户同步", "登录后，词汇表会与您的账户保持同步。"],
    [false, "zh", "仅保存在本机", "登录后即可将词汇表与您的账户同步。"],
  ]) {
    it(`the sync card says what is true ${signedIn ? "signed in" : "signed out"}, in ${lang}`, async () => {
      const user = signedIn ? { user_name: "Ada" } : {};
      const { page } = await openMain(env, { lang, answers: signedInAnswers({ get_settings: { value: { ...SETTINGS, ...user, prompt_words: [] } } }) });
      await navigate(page, "vocabulary");
      // The second card under the empty view.
      const sync = '[data-testid="vocab-empty"] + div > :last-child';
      await until(() => page.$(sync), "the sync card");
      const card = await page.$eval(sync, (c) => [...c.children].map((e) => e.textContent.trim()));
      assert.deepEqual(card, [title, desc]);
      await page.close();
    });
  }

  it("without words shows the empty view with the tips and the sync card", async () => {
    const { page } = await vocabularyPage([]);
    await until(() => page.$('[data-testid="vocab-empty"]'), "the empty view");
    const body = await page.textContent('[data-testid="vocabulary-page"]');
    for (const t of ["No words yet", "Tips", "Synced with your account"]) assert.ok(body.includes(t), t);
    await page.close();
  });
});
