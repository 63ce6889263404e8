// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { getLanguage, reloadLanguage, setLanguage, t } from "../../src/lib/i18n";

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
});
