// The text layer: two tables, the language stored under "ui_lang" (default "en"), and a fallback to
// English for a key the current language lacks.
import { useSyncExternalStore } from "react";
import { en } from "./texts/en";
import type { TextTree } from "./texts/types";
import { zh } from "./texts/zh";

export const FALLBACK_LANGUAGE = "en";
export const LANGUAGE_STORAGE_KEY = "ui_lang";

export const tables: Readonly<Record<string, TextTree>> = { zh, en };

/** The keys of a table with their texts, in table order ("a.b.c"). */
export function flatten(tree: TextTree, prefix = ""): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix === "" ? name : `${prefix}.${name}`;
    if (typeof value === "string") out.push([key, value]);
    else out.push(...flatten(value, key));
  }
  return out;
}

export type TextValues = Readonly<Record<string, string | number>>;

/** Puts the values into "{{name}}" slots as they are, in one pass (an inserted value is never re-read). */
export function interpolate(text: string, values?: TextValues): string {
  if (!values) return text;
  return text.replace(/\{\{(\w+)\}\}/g, (slot, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : slot,
  );
}

export type Translator = (language: string, key: string, values?: TextValues) => string;

/** A lookup over a set of tables: the key in the language, else in English, else the key itself. */
export function buildTranslator(tableSet: Readonly<Record<string, TextTree>>): Translator {
  const flat = new Map<string, Map<string, string>>(
    Object.entries(tableSet).map(([lang, tree]) => [lang, new Map(flatten(tree))]),
  );
  return (language, key, values) => {
    const text = flat.get(language)?.get(key) ?? flat.get(FALLBACK_LANGUAGE)?.get(key) ?? key;
    return interpolate(text, values);
  };
}

export const translate: Translator = buildTranslator(tables);

function readStoredLanguage(): string {
  try {
    const stored = globalThis.localStorage?.getItem(LANGUAGE_STORAGE_KEY);
    return stored ? stored : FALLBACK_LANGUAGE;
  } catch {
    return FALLBACK_LANGUAGE;
  }
}

/** The language whose table the texts come from: the language itself, or English when it has none. */
export function shownLanguage(language: string): string {
  return Object.hasOwn(tables, language) ? language : FALLBACK_LANGUAGE;
}

const LANGUAGE_TAGS: Readonly<Record<string, string>> = { zh: "zh-CN", en: "en" };

/** The document's language tag for the texts shown ("zh-CN" for the Chinese table, "en" for English). */
export function documentLanguage(language: string): string {
  const shown = shownLanguage(language);
  return LANGUAGE_TAGS[shown] ?? shown;
}

/**
 * The locale that dates and numbers are written in: the web view's own when it is of the language shown
 * (so "en-GB" keeps its order), else the language's tag.
 */
export function localeFor(language: string, viewLocale = globalThis.navigator?.language): string {
  const shown = shownLanguage(language);
  if (viewLocale) {
    try {
      if (new Intl.Locale(viewLocale).language === shown) return viewLocale;
    } catch {
      // Not a locale: the language's own tag.
    }
  }
  return documentLanguage(shown);
}

let language = readStoredLanguage();
const subscribers = new Set<() => void>();

/** Tells the document (and so a screen reader) the language of its texts. */
function markDocument() {
  if (typeof document !== "undefined") document.documentElement.lang = documentLanguage(language);
}
markDocument();

export function getLanguage(): string {
  return language;
}

/** Switches the language at once (every view using `useT` redraws) and stores the choice. */
export function setLanguage(next: string): void {
  language = next;
  try {
    globalThis.localStorage?.setItem(LANGUAGE_STORAGE_KEY, next);
  } catch {
    // Storage refused: the choice holds for this page load only.
  }
  markDocument();
  for (const fn of [...subscribers]) fn();
}

/** Reads the stored language again (used by tests and by a page that loads). */
export function reloadLanguage(): void {
  language = readStoredLanguage();
  markDocument();
  for (const fn of [...subscribers]) fn();
}

export function t(key: string, values?: TextValues): string {
  return translate(language, key, values);
}

function subscribe(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

/** The text function of the current language; the calling view redraws when the language changes. */
export function useT(): { t: typeof t; language: string } {
  const current = useSyncExternalStore(subscribe, getLanguage, getLanguage);
  return { t: (key, values) => translate(current, key, values), language: current };
}
