import { describe, expect, it } from "vitest";
import {
  canAddWord,
  cleanWords,
  creditsView,
  formatCount,
  formatDuration,
  formatEntryDuration,
  formatHotkey,
  initials,
  isValidWord,
  menuCreditsFigure,
  meterBarCount,
  meterBarFill,
  micLevel,
  search,
} from "../../src/main/format";

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1_000, "1.0K"],
    [1_234, "1.2K"],
    [999_999, "1000.0K"],
    [1_000_000, "1.0M"],
    [1_500_000, "1.5M"],
    [2_500_000, "2.5M"],
  ])("%d gives %s", (n, text) => expect(formatCount(n)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [0, "0s"],
    [45, "45s"],
    [59, "59s"],
    [60, "1m"],
    [61, "1m 1s"],
    [125, "2m 5s"],
    [120, "2m"],
    [3_599, "59m 59s"],
    [3_600, "1h"],
    [3_661, "1h 1m"],
    [3_725, "1h 2m"],
    [90_000, "25h"],
  ])("%d s gives %s", (s, text) => expect(formatDuration(s)).toBe(text));
});

describe("formatHotkey", () => {
  it.each([
    ["Ctrl+Shift+KeyV", ["Ctrl", "Shift", "V"]],
    ["Alt+Digit1", ["Alt", "1"]],
    ["Ctrl+Numpad1", ["Ctrl", "Num1"]],
    ["Ctrl+Minus", ["Ctrl", "-"]],
    ["Ctrl+Equal", ["Ctrl", "="]],
    ["Win+BracketLeft", ["Win", "["]],
    ["Win+BracketRight", ["Win", "]"]],
    ["Ctrl+Backslash", ["Ctrl", "\\"]],
    ["Ctrl+Semicolon", ["Ctrl", ";"]],
    ["Ctrl+Quote", ["Ctrl", "'"]],
    ["Ctrl+Backquote", ["Ctrl", "`"]],
    ["Ctrl+Comma", ["Ctrl", ","]],
    ["Ctrl+Period", ["Ctrl", "."]],
    ["Ctrl+Slash", ["Ctrl", "/"]],
    ["Ctrl+Alt+F5", ["Ctrl", "Alt", "F5"]],
    ["Shift+Space", ["Shift", "Space"]],
  ])("%s", (text, caps) => expect(formatHotkey(text)).toEqual(caps));
});

describe("initials", () => {
  it.each([
    ["Ada Lovelace", "AL"],
    ["ada", "A"],
    ["Ada King Lovelace", "AK"],
    ["张三", "张"],
    ["", ""],
    ["ada@example.org", "A"],
    ["😀 smile", "😀S"],
  ])("%j gives %j", (name, text) => expect(initials(name)).toBe(text));
});

describe("credits", () => {
  it.each([
    [null, "—"],
    [0, "0"],
    [12.7, "12"],
    [1234.5, "1,234"],
    [-0.5, "0"],
    [-12, "0"],
  ])("menu figure of %j is %j", (balance, text) => expect(menuCreditsFigure(balance, "en-US")).toBe(text));

  it.each([
    // balance, quota, used, figure, total, fraction
    [0, 100, 0, 0, 100, 0],
    [0.4, 100, 0, 1, 100, 0.004],
    [12.7, 100, 0, 12, 100, 0.127],
    [5, 0, 0, 5, 5, 1],
    [5, 0, 15, 5, 20, 0.25],
    [0.2, 0, 0, 1, 1, 0.2],
    [500, 100, 0, 500, 100, 1],
    [3, 2.5, 0, 3, 3, 1],
    [-0.5, 100, 0, 0, 100, 0],
    [-20, 0, 5, 0, 1, 0],
  ])("card of balance %d, quota %d, used %d", (balance, monthlyQuota, usedThisMonth, figure, total, fraction) => {
    const view = creditsView({ balance, monthlyQuota, usedThisMonth });
    expect(view.figure).toBe(figure);
    expect(Object.is(view.figure, -0)).toBe(false);
    expect(String(view.figure)).not.toMatch(/-/);
    expect(view.total).toBe(total);
    expect(view.fraction).toBeCloseTo(fraction, 10);
  });
});

describe("vocabulary words", () => {
  it.each([
    ["word", true],
    ["", false],
    ["a".repeat(50), true],
    ["a".repeat(51), false],
    ["one two three four five", true],
    ["one two three four five six", false],
    ["one  two\tthree", true],
    ["😀".repeat(25), true],
    ["😀".repeat(26), false],
  ])("isValidWord(%j) is %s", (word, valid) => expect(isValidWord(word)).toBe(valid));

  it("loads stored words trimmed, valid and once regardless of case, in stored order", () => {
    expect(cleanWords([" Quill ", "quill", "QUILL", "", "   ", "a b c d e f", "x".repeat(51), 7, "Moran"])).toEqual([
      "Quill",
      "Moran",
    ]);
    expect(cleanWords("Quill")).toEqual([]);
    expect(cleanWords(null)).toEqual([]);
  });

  it.each([
    ["new", ["Quill"], false, true],
    ["  new  ", ["Quill"], false, true],
    ["quill", ["Quill"], false, false],
    ["", [], false, false],
    ["   ", [], false, false],
    ["one two three four five six", [], false, false],
    ["x".repeat(51), [], false, false],
    ["new", [], true, false],
    ["new", Array.from({ length: 99 }, (_, i) => `w${i}`), false, true],
    ["new", Array.from({ length: 100 }, (_, i) => `w${i}`), false, false],
  ])("canAddWord(%j, %d words, busy %s) is %s", (text, words, busy, ok) =>
    expect(canAddWord(text, words as string[], busy)).toBe(ok),
  );
});

describe("search", () => {
  const items = ["Hello World", "hello there", "Goodbye"];
  it.each([
    ["", items],
    ["   ", items],
    ["  WORLD ", ["Hello World"]],
    ["hello", ["Hello World", "hello there"]],
    ["zzz", []],
  ])("%j", (q, out) => expect(search(items, q, (s) => s)).toEqual(out));
});

describe("history row duration", () => {
  it.each([
    [0, "0s"],
    [3.4, "3s"],
    [3.5, "4s"],
    [59.4, "59s"],
    [59.6, "60s"],
    [60, "1m 0s"],
    [61.5, "1m 2s"],
    [125.4, "2m 5s"],
    [3600, "60m 0s"],
    // Seconds that round up to 60 carry into the minutes.
    [60.4, "1m 0s"],
    [119.4, "1m 59s"],
    [119.5, "2m 0s"],
    [119.6, "2m 0s"],
    [179.49, "2m 59s"],
    [3599.5, "60m 0s"],
  ])("%d s gives %s", (s, text) => expect(formatEntryDuration(s)).toBe(text));
});

describe("level meter", () => {
  it.each([
    [0, 0],
    [0.05, 0.3],
    [1 / 6, 1],
    [0.5, 1],
    [-1, 0],
    ["x", 0],
  ])("mic level %j gives %d", (payload, level) => expect(micLevel(payload)).toBeCloseTo(level, 10));

  it.each([
    [100, 10],
    [3, 1],
    [0, 1],
    [6, 1],
    [16, 2],
    [176, 18],
  ])("a meter %d px wide has %d bars", (w, n) => expect(meterBarCount(w)).toBe(n));

  it("lights the bars from the left, the last lit one partly", () => {
    const fills = Array.from({ length: 10 }, (_, i) => meterBarFill(0.35, 10, i));
    expect(fills.map((f) => Math.round(f * 100) / 100)).toEqual([1, 1, 1, 0.5, 0, 0, 0, 0, 0, 0]);
    expect(Array.from({ length: 4 }, (_, i) => meterBarFill(1, 4, i))).toEqual([1, 1, 1, 1]);
  });
});
