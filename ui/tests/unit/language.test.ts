// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { documentLanguage, getLanguage, localeFor, reloadLanguage, setLanguage, t } from "../../src/lib/i18n";

describe("language of the text layer", () => {
  beforeEach(() => localStorage.clear());

  it("is English when nothing is stored", () => {
    reloadLanguage();
    expect(getLanguage()).toBe("en");
    expect(t("recording.transcribing")).toBe("Transcribing…");
  });

  it("is the stored language", () => {
    localStorage.setItem("ui_lang", "zh");
    reloadLanguage();
    expect(t("recording.transcribing")).toBe("正在转录…");
    expect(t("history.count", { count: 3 })).toBe("3 条记录");
  });

  it("treats an empty stored value as absent", () => {
    localStorage.setItem("ui_lang", "");
    reloadLanguage();
    expect(getLanguage()).toBe("en");
  });

  it("shows English for a stored language it has no table for", () => {
    localStorage.setItem("ui_lang", "de");
    reloadLanguage();
    expect(getLanguage()).toBe("de");
    expect(t("common.apply")).toBe("Apply");
  });

  it("stores a switched language and uses it at once", () => {
    reloadLanguage();
    setLanguage("zh");
    expect(localStorage.getItem("ui_lang")).toBe("zh");
    expect(t("common.apply")).toBe("应用");
    setLanguage("en");
    expect(t("common.apply")).toBe("Apply");
  });

  it("tells the document the language of its texts, at once when it switches", () => {
    reloadLanguage();
    expect(document.documentElement.lang).toBe("en");
    setLanguage("zh");
    expect(document.documentElement.lang).toBe("zh-CN");
    setLanguage("de");
    expect(document.documentElement.lang).toBe("en");
    localStorage.setItem("ui_lang", "zh");
    reloadLanguage();
    expect(document.documentElement.lang).toBe("zh-CN");
  });
});

describe("language tags", () => {
  // [interface language, the document's tag]
  it.each([
    ["en", "en"],
    ["zh", "zh-CN"],
    ["fr", "en"],
  ])("%s gives the document %s", (language, tag) => expect(documentLanguage(language)).toBe(tag));

  // [interface language, the web view's locale, the locale of dates and numbers]
  it.each([
    ["zh", "en-US", "zh-CN"],
    ["en", "en-US", "en-US"],
    ["en", "en-GB", "en-GB"],
    ["en", "zh-CN", "en"],
    ["zh", "zh-TW", "zh-TW"],
    ["fr", "de-DE", "en"],
    ["en", "", "en"],
    ["en", "not a locale!", "en"],
  ])("%s in a %s web view writes dates in %s", (language, view, locale) => expect(localeFor(language, view)).toBe(locale));
});
