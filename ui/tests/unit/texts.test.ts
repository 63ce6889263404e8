import { describe, expect, it } from "vitest";
import { SERVICE_ORIGIN } from "../../src/lib/service";
import { buildTranslator, flatten, interpolate, tables, translate } from "../../src/lib/i18n";

// The keys every table must hold, in this order.
const KEYS = [
  "common.cancel", "common.apply", "common.change", "common.add", "common.copied", "common.on", "common.off",
  "common.close", "common.minimize", "common.clearSearch",
  "nav.home", "nav.history", "nav.vocabulary", "nav.settings",
  "history.empty.title", "history.empty.description", "history.count", "history.clearAll", "history.search",
  "history.noResults",
  "vocabulary.description", "vocabulary.placeholder", "vocabulary.limitReached", "vocabulary.emptyTitle",
  "vocabulary.duplicate", "vocabulary.search", "vocabulary.noResults", "vocabulary.tips.title",
  "vocabulary.tips.tip1", "vocabulary.tips.tip2", "vocabulary.sync.title", "vocabulary.sync.desc",
  "vocabulary.sync.signedOutTitle", "vocabulary.sync.signedOutDesc",
  "home.stats.todaySessions", "home.stats.totalSessions", "home.stats.characters", "home.stats.recTime",
  "home.hotkey.title", "home.hotkey.hint", "home.mic.title", "home.mic.default",
  "home.mic.ws.connecting", "home.mic.ws.connected", "home.mic.ws.failed",
  "recording.processing", "recording.transcribing", "recording.inputting", "recording.noCredits",
  "user.signIn", "user.openUrlHint",
  "settings.appearance.title", "settings.theme.title", "settings.theme.system", "settings.theme.light",
  "settings.theme.dark", "settings.uiLang.title", "settings.uiLang.options.zh.label",
  "settings.uiLang.options.en.label", "settings.hotkey.pressCombo", "settings.hotkey.saved",
  "settings.sttEngine.title", "settings.sttEngine.doubao", "settings.sttEngine.elevenlabs",
  "settings.sttEngine.doubaoDesc", "settings.sttEngine.elevenLabsDesc", "settings.postProcess.format",
  "settings.postProcess.formatDesc", "settings.postProcess.translate", "settings.postProcess.noTranslate",
  "settings.postProcess.toEnglish", "settings.postProcess.toChinese", "settings.behavior.title",
  "settings.behavior.autostart", "settings.behavior.autostartDesc", "settings.history.retention",
  "settings.history.retentionDesc", "settings.history.1d", "settings.history.7d", "settings.history.30d",
  "settings.history.forever", "settings.about.title", "settings.about.checkUpdate", "settings.about.checking",
  "settings.about.upToDate", "settings.about.updateError", "settings.account.credits", "settings.account.plan",
  "settings.account.signOut", "settings.account.connecting",
  "quota.balance", "quota.signInPrompt",
];

// The no-credits text names the host of the service origin, as it is.
const HOST = new URL(SERVICE_ORIGIN).hostname;

// [key, en, zh]
const FIXED: Array<[string, string, string]> = [
  ["settings.hotkey.saved", "✓ Hotkey saved", "✓ 热键已保存"],
  ["settings.about.upToDate", "Up to date", "已是最新"],
  ["settings.about.updateError", "Check failed", "检查失败"],
  ["common.copied", "Copied", "已复制"],
  ["vocabulary.duplicate", "This word is already in the list", "该词语已在列表中"],
  ["vocabulary.limitReached", "Word limit reached (100)", "已达上限（100 词）"],
  ["history.count", "{{count}} entries", "{{count}} 条记录"],
  ["history.noResults", 'No results for "{{query}}"', '未找到"{{query}}"的相关记录'],
  ["vocabulary.noResults", 'No results for "{{query}}"', '未找到"{{query}}"的相关词语'],
  ["recording.noCredits", `No credits — top up at ${HOST}`, `额度不足 — 请前往 ${HOST} 充值`],
  ["settings.sttEngine.doubao", "Standard", "标准"],
  ["settings.sttEngine.doubaoDesc", "1 credit/min", "1 积分/分钟"],
  ["settings.sttEngine.elevenlabs", "Pro", "高质量"],
  ["settings.sttEngine.elevenLabsDesc", "4 credits/min", "4 积分/分钟"],
  ["settings.history.1d", "1 day", "1 天"],
  ["settings.history.7d", "1 week", "1 周"],
  ["settings.history.30d", "1 month", "1 个月"],
  ["settings.history.forever", "Forever", "永久"],
  ["settings.postProcess.noTranslate", "No translation", "不翻译"],
  ["settings.postProcess.toEnglish", "Translate to English", "翻译为英语"],
  ["settings.postProcess.toChinese", "Translate to Chinese", "翻译为中文"],
  ["settings.theme.system", "System", "跟随系统"],
  ["settings.theme.light", "Light", "浅色"],
  ["settings.theme.dark", "Dark", "深色"],
  ["settings.uiLang.options.zh.label", "中文", "中文"],
  ["settings.uiLang.options.en.label", "English", "English"],
  ["common.on", "On", "开"],
  ["common.off", "Off", "关"],
  ["home.mic.ws.connecting", "Connecting…", "连接中…"],
  ["home.mic.ws.connected", "Ready", "就绪"],
  ["home.mic.ws.failed", "Unavailable", "不可用"],
  ["recording.processing", "Processing…", "处理中…"],
  ["recording.transcribing", "Transcribing…", "正在转录…"],
  ["recording.inputting", "Typing…", "正在输入…"],
  ["user.signIn", "Sign in", "登录"],
  ["user.openUrlHint", "If the browser did not open, copy this URL:", "如果浏览器未自动打开，请复制此链接："],
  ["settings.account.connecting", "Opening browser…", "正在打开浏览器…"],
  ["settings.hotkey.pressCombo", "Press a key combination...", "按下组合键..."],
  ["home.mic.default", "System Default", "系统默认"],
  ["settings.behavior.autostartDesc", "Open Quillmoran when you log in", "登录系统时自动打开 Quillmoran"],
  ["quota.signInPrompt", "Sign in to track credits", "登录后查看积分"],
  ["common.apply", "Apply", "应用"],
  ["common.cancel", "Cancel", "取消"],
  ["common.change", "Change", "更改"],
  ["common.add", "Add", "添加"],
  ["common.close", "Close", "关闭"],
  ["common.minimize", "Minimize", "最小化"],
  ["common.clearSearch", "Clear search", "清除搜索"],
  ["vocabulary.sync.signedOutTitle", "Kept on this computer", "仅保存在本机"],
  ["vocabulary.sync.signedOutDesc", "Sign in to keep the list in sync with your account.", "登录后即可将词汇表与您的账户同步。"],
];

describe("text tables", () => {
  it("hold exactly the 92 keys, in the same order, in both languages", () => {
    expect(KEYS).toHaveLength(92);
    expect(flatten(tables.en!).map(([k]) => k)).toEqual(KEYS);
    expect(flatten(tables.zh!).map(([k]) => k)).toEqual(KEYS);
  });

  it("have the top-level groups in order", () => {
    expect(Object.keys(tables.en!)).toEqual([
      "common", "nav", "history", "vocabulary", "home", "recording", "user", "settings", "quota",
    ]);
    expect(Object.keys(tables.en!.settings as object)).toEqual([
      "appearance", "theme", "uiLang", "hotkey", "sttEngine", "postProcess", "behavior", "history", "about", "account",
    ]);
  });

  it("have a non-empty text for every key", () => {
    for (const lang of ["en", "zh"]) {
      for (const [key, text] of flatten(tables[lang]!)) expect(text.trim(), `${lang} ${key}`).not.toBe("");
    }
  });

  it.each(FIXED)("%s has its fixed texts", (key, enText, zhText) => {
    expect(translate("en", key)).toBe(enText);
    expect(translate("zh", key)).toBe(zhText);
  });

  it("use single ellipsis characters except in the key-combination prompt", () => {
    for (const lang of ["en", "zh"]) {
      for (const [key, text] of flatten(tables[lang]!)) {
        if (key === "settings.hotkey.pressCombo") expect(text.endsWith("...")).toBe(true);
        else expect(text, `${lang} ${key}`).not.toContain("...");
      }
    }
  });

  it("carry only the two placeholders, where the callers fill them", () => {
    for (const lang of ["en", "zh"]) {
      for (const [key, text] of flatten(tables[lang]!)) {
        const slots = [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]);
        const expected = key === "history.count" ? ["count"] : key.endsWith(".noResults") ? ["query"] : [];
        expect(slots, `${lang} ${key}`).toEqual(expected);
      }
    }
  });
});

describe("translate", () => {
  it("builds the run-time keys", () => {
    for (const status of ["connecting", "connected", "failed"]) {
      expect(translate("zh", `home.mic.ws.${status}`)).not.toBe(`home.mic.ws.${status}`);
    }
    for (const id of ["zh", "en"]) {
      expect(translate("en", `settings.uiLang.options.${id}.label`)).toBe(id === "zh" ? "中文" : "English");
    }
  });

  it("has no plural forms", () => {
    expect(translate("en", "history.count", { count: 1 })).toBe("1 entries");
    expect(translate("en", "history.count", { count: 5 })).toBe("5 entries");
    expect(translate("zh", "history.count", { count: 1 })).toBe("1 条记录");
  });

  it("inserts the query as given, blanks and markup included", () => {
    expect(translate("en", "history.noResults", { query: "  <b>x</b> " })).toBe('No results for "  <b>x</b> "');
    expect(translate("zh", "vocabulary.noResults", { query: "猫" })).toBe('未找到"猫"的相关词语');
  });

  it("does not treat replacement patterns or slots inside a value specially", () => {
    expect(interpolate("{{query}}!", { query: "$& $1 $$" })).toBe("$& $1 $$!");
    expect(interpolate("{{query}} {{count}}", { query: "{{count}}", count: 3 })).toBe("{{count}} 3");
  });

  it("leaves a slot without a value as it is", () => {
    expect(translate("en", "history.count")).toBe("{{count}} entries");
  });

  it("falls back to English for an unknown language or a key missing in one", () => {
    expect(translate("fr", "common.cancel")).toBe("Cancel");
    const partial = buildTranslator({ en: { a: { b: "B", c: "C {{count}}" } }, zh: { a: { b: "乙" } } });
    expect(partial("zh", "a.b")).toBe("乙");
    expect(partial("zh", "a.c", { count: 2 })).toBe("C 2");
    expect(partial("zh", "no.such.key")).toBe("no.such.key");
  });
});
