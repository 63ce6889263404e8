// The history page: cache, search, delete, clear and their refusals, the virtual list.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { callNames, calls, dispatch, settle, until, useBrowser } from "./harness.mjs";
import { HISTORY, navigate, openMain, signedInAnswers } from "./main-fixtures.mjs";

const env = useBrowser();

const text = (page, sel) => page.textContent(sel).then((t) => (t ?? "").trim());
const rows = (page) => page.$$eval('[data-testid="history-row"] p:first-child', (ps) => ps.map((p) => p.textContent));
const toasts = (page) => page.$$eval('[aria-live="polite"] [data-kind]', (els) => els.map((e) => [e.dataset.kind, e.textContent.trim()]));

async function historyPage(extra = {}, options = {}) {
  const opened = await openMain(env, { answers: signedInAnswers(extra), ...options });
  await navigate(opened.page, "history");
  await until(async () => (await rows(opened.page)).length > 0 || (await opened.page.$('[data-testid="history-page"] .rounded-full')), "entries");
  return opened;
}

const many = (n) =>
  Array.from({ length: n }, (_, i) => ({ id: n - i, text: `Entry number ${n - i}`, durationSecs: 2, createdAt: 1772352000 + n - i }));

describe("history page", () => {
  it("lists the entries newest first with date, duration and the count of all", async () => {
    const { page } = await historyPage();
    assert.deepEqual(await rows(page), HISTORY.map((e) => e.text));
    assert.equal(await text(page, '[data-testid="history-count"]'), "5 entries");
    const lines = await page.$$eval('[data-testid="history-row"] p:nth-child(2)', (ps) => ps.map((p) => p.textContent));
    assert.match(lines[0], /^Mar 1, \d\d:\d\d.*·3s$/);
    assert.match(lines[2], /·1m 2s$/);
    assert.match(lines[3], /·60s$/);
    // Texts are shown as they are, never as markup.
    await page.evaluate(() => (window.__qmTest.answers.get_history = { value: [{ id: 9, text: "<b>bold</b> & <i>x</i>", durationSecs: 1, createdAt: 0 }] }));
    await dispatch(page, "history_updated");
    await until(async () => (await rows(page))[0] === "<b>bold</b> & <i>x</i>", "the markup as text");
    assert.equal(await page.$('[data-testid="history-row"] b'), null);
    await page.close();
  });

  it("seconds that round up to a whole minute carry into it", async () => {
    const entries = [119.6, 59.6, 60.4, 3599.5, 179.49].map((durationSecs, i) => ({ id: 10 - i, text: `e${i}`, durationSecs, createdAt: 1772352000 }));
    const { page } = await historyPage({ get_history: { value: entries } });
    const lines = await page.$$eval('[data-testid="history-row"] p:nth-child(2)', (ps) => ps.map((p) => p.textContent.split("·")[1]));
    assert.deepEqual(lines, ["2m 0s", "60s", "1m 0s", "60m 0s", "2m 59s"]);
    await page.close();
  });

  it("writes the dates in the interface language and tells the document its language; both follow a switch at once", async () => {
    const { page } = await historyPage({}, { lang: "zh" });
    const firstDate = () => page.$eval('[data-testid="history-row"] p:nth-child(2)', (p) => p.textContent.split("·")[0]);
    assert.match(await firstDate(), /^3月1日 \d\d:\d\d$/);
    assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
    await page.click('[data-testid="user-menu"]');
    await page.click('[role="menuitem"]:has-text("设置")');
    await page.click('[data-testid="pick-language"]');
    await page.click('[role="menuitemradio"]:has-text("English")');
    await until(async () => (await page.getAttribute("html", "lang")) === "en", "English");
    assert.match(await firstDate(), /^Mar 1, \d\d:\d\d/);
    await page.close();
  });

  it("searches trimmed and in any case; the count stays that of all; no results quotes the text as typed", async () => {
    const { page } = await historyPage();
    await page.fill('[data-testid="history-search"]', "  MILK ");
    await until(async () => (await rows(page)).length === 1, "one match");
    assert.deepEqual(await rows(page), ["Buy milk, eggs and coffee."]);
    assert.equal(await text(page, '[data-testid="history-count"]'), "5 entries");
    await page.fill('[data-testid="history-search"]', " nothing here ");
    await until(() => page.$('[data-testid="history-no-results"]'), "no results");
    assert.equal(await text(page, '[data-testid="history-no-results"]'), 'No results for " nothing here "');
    await page.click('button[aria-label="Clear search"]');
    assert.equal((await rows(page)).length, 5);
    assert.equal(await page.$('button[aria-label="Clear search"]'), null);
    await page.close();
  });

  it("deletes one entry, refuses with a toast, and a page shown again starts from the changed list", async () => {
    const { page } = await historyPage({ delete_history_entry: { error: "Failed to save history: <disk full>" } });
    await page.hover('[data-testid="history-row"] >> nth=1');
    await page.click('[data-testid="history-row"] >> nth=1 >> button[aria-label="Delete"]');
    await until(async () => (await toasts(page)).length === 1, "the refusal");
    assert.deepEqual(await toasts(page), [["error", "Failed to save history: <disk full>"]]);
    assert.equal((await rows(page)).length, 5);

    await page.evaluate(() => (window.__qmTest.answers.delete_history_entry = { value: null }));
    await page.hover('[data-testid="history-row"] >> nth=1');
    await page.click('[data-testid="history-row"] >> nth=1 >> button[aria-label="Delete"]');
    await until(async () => (await rows(page)).length === 4, "the entry gone");
    assert.deepEqual((await calls(page)).filter((c) => c.cmd === "delete_history_entry").map((c) => c.args), [{ id: 4 }, { id: 4 }]);
    assert.equal(await text(page, '[data-testid="history-count"]'), "4 entries");

    // Shown again while "get_history" has not answered: the cache, with the deletion.
    await navigate(page, "home");
    await page.evaluate(() => (window.__qmTest.answers.get_history = { defer: true }));
    await navigate(page, "history");
    assert.equal((await rows(page)).length, 4);
    await settle(page, "get_history", { value: [] });
    await until(() => page.$('[data-testid="history-page"] .rounded-full'), "the empty view");
    await page.close();
  });

  it("clears all; a refusal keeps the list; while busy a second change is ignored", async () => {
    const { page } = await historyPage({ clear_history: { defer: true } });
    await page.click('button:has-text("Clear all")');
    assert.equal(await page.$eval('button:has-text("Clear all")', (b) => b.disabled), true);
    await page.hover('[data-testid="history-row"] >> nth=0');
    assert.equal(await page.$eval('[data-testid="history-row"] >> nth=0 >> button[aria-label="Delete"]', (b) => b.disabled), true);
    await settle(page, "clear_history", { error: "Failed to clear" });
    await until(async () => (await toasts(page)).length === 1, "the refusal");
    assert.equal((await rows(page)).length, 5);
    await page.evaluate(() => (window.__qmTest.answers.clear_history = { value: null }));
    await page.click('button:has-text("Clear all")');
    await until(() => page.$('[data-testid="history-page"] .rounded-full'), "the empty view");
    assert.equal(await text(page, '[data-testid="history-page"] p'), "No history yet");
    assert.equal(await page.$('[data-testid="history-search"]'), null);
    assert.deepEqual((await callNames(page)).filter((c) => c === "clear_history").length, 2);
    await page.close();
  });

  it("reloads on history_updated only while shown; a refused reload keeps the list", async () => {
    const { page } = await historyPage();
    await page.evaluate(() => (window.__qmTest.answers.get_history = { error: "x" }));
    await dispatch(page, "history_updated");
    await page.waitForTimeout(100);
    assert.equal((await rows(page)).length, 5);
    await navigate(page, "home");
    const before = (await callNames(page)).filter((c) => c === "get_history").length;
    await dispatch(page, "history_updated");
    await page.waitForTimeout(100);
    assert.equal((await callNames(page)).filter((c) => c === "get_history").length, before);
    await page.close();
  });

  it("draws only the rows in view plus eight beyond, for a long history", async () => {
    const { page } = await historyPage({ get_history: { value: many(2000) } });
    await until(async () => (await text(page, '[data-testid="history-count"]')) === "2000 entries", "the count");
    const drawn = (await rows(page)).length;
    assert.ok(drawn > 8 && drawn < 40, `${drawn} rows drawn`);
    await page.$eval('[data-testid="history-list"]', (l) => (l.scrollTop = l.scrollHeight));
    await until(async () => (await rows(page)).includes("Entry number 1"), "the oldest entry at the end");
    await page.close();
  });
});
