// Light or dark: the class "dark" on the root element, chosen by the stored theme and the system scheme.

export type Theme = "system" | "light" | "dark";
export const THEME_STORAGE_KEY = "theme";
const SCHEME_QUERY = "(prefers-color-scheme: dark)";

export function normalizeTheme(value: string | null | undefined): Theme {
  return value === "light" || value === "dark" || value === "system" ? value : "system";
}

/** The stored theme choice; absent, empty or unknown counts as "system". */
export function storedTheme(): Theme {
  try {
    return normalizeTheme(localStorage.getItem(THEME_STORAGE_KEY));
  } catch {
    return "system";
  }
}

/** Whether the system asks for a dark scheme; false where that cannot be asked. */
export function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(SCHEME_QUERY).matches;
}

export function isDark(theme: Theme, prefersDark = systemPrefersDark()): boolean {
  return theme === "dark" || (theme === "system" && prefersDark);
}

/** Sets or clears the root's "dark" class for the theme, then stores the theme. */
export function applyTheme(theme: Theme): void {
  document.documentElement.classList.toggle("dark", isDark(theme));
  try {
    localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage refused: the theme still applies to this page.
  }
}

/**
 * Follows the system scheme while the current theme is "system", without writing storage.
 * `currentTheme` is asked at each change. Returns the function that stops watching.
 */
export function watchSystemScheme(currentTheme: () => Theme): () => void {
  return subscribeSystemScheme((prefersDark) => {
    if (currentTheme() === "system") document.documentElement.classList.toggle("dark", prefersDark);
  });
}

/** Calls `onChange` with the new answer at each change of the system scheme. Returns the function that stops. */
export function subscribeSystemScheme(onChange: (prefersDark: boolean) => void): () => void {
  if (typeof matchMedia !== "function") return () => {};
  const query = matchMedia(SCHEME_QUERY);
  const listener = (e: MediaQueryListEvent) => onChange(e.matches);
  query.addEventListener("change", listener);
  return () => query.removeEventListener("change", listener);
}
