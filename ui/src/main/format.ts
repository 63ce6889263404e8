// Pure rules of the main window: figures, key caps, initials, credits, words and history rows.

/** 2,500,000 gives 2.5M, 1,234 gives 1.2K, 999 gives 999 (999,999 gives 1000.0K). */
export function formatCount(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(Math.trunc(n));
}

/** Seconds as 45s, 2m 5s, 2m, 1h 5m or 1h; the seconds go once there are hours. */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  const rs = s % 60;
  if (m < 60) return rs === 0 ? `${m}m` : `${m}m ${rs}s`;
  const h = Math.floor(m / 60);
  const rm = m % 60;
  return rm === 0 ? `${h}h` : `${h}h ${rm}m`;
}

const PUNCTUATION: Readonly<Record<string, string>> = {
  Minus: "-",
  Equal: "=",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Semicolon: ";",
  Quote: "'",
  Backquote: "`",
  Comma: ",",
  Period: ".",
  Slash: "/",
};

/** The cap labels of a hotkey text: "Ctrl+Shift+KeyV" gives Ctrl, Shift, V. */
export function formatHotkey(hotkey: string): string[] {
  return hotkey
    .split("+")
    .filter((part) => part !== "")
    .map((part) => {
      if (part.startsWith("Key")) return part.slice(3);
      if (part.startsWith("Digit")) return part.slice(5);
      if (part.startsWith("Numpad")) return `Num${part.slice(6)}`;
      return Object.hasOwn(PUNCTUATION, part) ? PUNCTUATION[part]! : part;
    });
}

/** Up to two upper-case initials, from the first character of each space-separated part. */
export function initials(name: string): string {
  return name
    .split(" ")
    .filter((part) => part !== "")
    .slice(0, 2)
    .map((part) => Array.from(part)[0] ?? "")
    .join("")
    .toUpperCase();
}

/** The account menu's credits: whole credits with the locale's grouping, "—" without a balance. */
export function menuCreditsFigure(balance: number | null, locale?: string): string {
  if (balance === null || !Number.isFinite(balance)) return "—";
  // A negative balance (an overdrawn account) shows 0.
  return Math.max(0, Math.floor(balance)).toLocaleString(locale);
}

export interface CreditRecord {
  balance: number;
  monthlyQuota: number;
  usedThisMonth: number;
}

export interface CreditsView {
  /** The big figure. */
  figure: number;
  /** The total after " / ". */
  total: number;
  /** How much of the bar is filled, 0 to 1. */
  fraction: number;
}

const finite = (n: unknown): number => (typeof n === "number" && Number.isFinite(n) ? n : 0);

/** The credits card's figure, total and bar; a balance below 0 counts as 0 there. */
export function creditsView(info: CreditRecord): CreditsView {
  const balance = finite(info.balance);
  const quota = finite(info.monthlyQuota);
  const used = finite(info.usedThisMonth);
  const raw = balance < 1 ? Math.ceil(balance) : Math.floor(balance);
  const total = quota > 0 ? quota : Math.max(balance + used, 1);
  return {
    // Math.max(0, -0) is +0: no "-0" for a balance just below zero.
    figure: Math.max(0, raw),
    total: Math.ceil(total),
    fraction: Math.min(Math.max(balance / total, 0), 1),
  };
}

export const WORD_LIMIT = 100;
export const WORD_WARNING = 80;
export const WORD_MAX_LENGTH = 50;
export const WORD_MAX_PARTS = 5;

/** A non-empty word of at most 50 UTF-16 units and at most 5 blank-separated parts (callers trim). */
export function isValidWord(word: string): boolean {
  return word !== "" && word.length <= WORD_MAX_LENGTH && word.split(/\s+/).length <= WORD_MAX_PARTS;
}

const fold = (s: string) => s.toLowerCase();

/** Whether the list holds the word in any letter case. */
export function hasWord(words: readonly string[], word: string): boolean {
  const w = fold(word);
  return words.some((x) => fold(x) === w);
}

/** The stored vocabulary as the page shows it: trimmed, valid, the first of words equal but for case. */
export function cleanWords(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  const seen = new Set<string>();
  for (const item of value) {
    if (typeof item !== "string") continue;
    const word = item.trim();
    if (!isValidWord(word) || seen.has(fold(word))) continue;
    seen.add(fold(word));
    out.push(word);
  }
  return out;
}

/** Whether the typed text can be added to the list now. */
export function canAddWord(text: string, words: readonly string[], busy: boolean): boolean {
  const word = text.trim();
  return !busy && words.length < WORD_LIMIT && isValidWord(word) && !hasWord(words, word);
}

/** The items whose text holds the trimmed query in any letter case; all of them for an empty query. */
export function search<T>(items: readonly T[], query: string, text: (item: T) => string): T[] {
  const q = fold(query.trim());
  if (q === "") return [...items];
  return items.filter((item) => fold(text(item)).includes(q));
}

/**
 * A history entry's length: 59.6 gives 60s, 60 gives 1m 0s, 125.4 gives 2m 5s; seconds that round up to a
 * whole minute carry into it (119.6 gives 2m 0s).
 */
export function formatEntryDuration(seconds: number): string {
  const s = Math.max(0, finite(seconds));
  if (s < 60) return `${Math.round(s)}s`;
  const whole = Math.round(s);
  return `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

/** A history entry's date and time in the web view's locale: short month, day, hour and minute. */
export function formatEntryDate(createdAt: number, locale?: string): string {
  return new Date(finite(createdAt) * 1000).toLocaleString(locale, {
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

/** The microphone card's level for a "mic_level" payload: six times the level, at most 1. */
export function micLevel(payload: unknown): number {
  return Math.min(Math.max(finite(payload) * 6, 0), 1);
}

/** How many 6 px bars 4 px apart fit in a width; at least one. */
export function meterBarCount(width: number): number {
  return Math.max(1, Math.floor((finite(width) + 4) / 10));
}

/** How far bar i of n is lit at level L (0 to 1). */
export function meterBarFill(level: number, bars: number, i: number): number {
  return Math.min(Math.max(level * bars - i, 0), 1);
}
