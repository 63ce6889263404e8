// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyTheme, storedTheme, watchSystemScheme } from "../../src/lib/theme";

// A controllable colour-scheme query.
let prefersDark = false;
const listeners = new Set<(e: MediaQueryListEvent) => void>();
function setSystemDark(dark: boolean) {
  prefersDark = dark;
  for (const fn of listeners) fn({ matches: dark } as MediaQueryListEvent);
}

beforeEach(() => {
  prefersDark = false;
  listeners.clear();
  localStorage.clear();
  document.documentElement.className = "";
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query === "(prefers-color-scheme: dark)" && prefersDark;
    },
    media: query,
    addEventListener: (_: string, fn: (e: MediaQueryListEvent) => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: (e: MediaQueryListEvent) => void) => listeners.delete(fn),
  })) as unknown as typeof window.matchMedia;
});
afterEach(() => listeners.clear());

const dark = () => document.documentElement.classList.contains("dark");

describe("applyTheme", () => {
  it("dark puts the class and stores the choice", () => {
    applyTheme("dark");
    expect(dark()).toBe(true);
    expect(localStorage.getItem("theme")).toBe("dark");
    applyTheme("light");
    expect(dark()).toBe(false);
    expect(localStorage.getItem("theme")).toBe("light");
  });

  it("system follows the system scheme", () => {
    prefersDark = true;
    applyTheme("system");
    expect(dark()).toBe(true);
    prefersDark = false;
    applyTheme("system");
    expect(dark()).toBe(false);
  });
});

describe("stored theme", () => {
  it("absent, empty or unknown counts as system, and the next apply stores system", () => {
    expect(storedTheme()).toBe("system");
    localStorage.setItem("theme", "");
    expect(storedTheme()).toBe("system");
    applyTheme(storedTheme());
    expect(localStorage.getItem("theme")).toBe("system");
    localStorage.setItem("theme", "sepia");
    expect(storedTheme()).toBe("system");
    localStorage.setItem("theme", "dark");
    expect(storedTheme()).toBe("dark");
  });
});

describe("system-scheme watcher", () => {
  it("turns the page dark at once while the theme is system, without writing storage", () => {
    applyTheme("system");
    const stop = watchSystemScheme(() => "system");
    setSystemDark(true);
    expect(dark()).toBe(true);
    expect(localStorage.getItem("theme")).toBe("system");
    setSystemDark(false);
    expect(dark()).toBe(false);
    stop();
    expect(listeners.size).toBe(0);
  });

  it("changes nothing while the theme is light or dark", () => {
    applyTheme("light");
    watchSystemScheme(() => "light");
    setSystemDark(true);
    expect(dark()).toBe(false);
    applyTheme("dark");
    setSystemDark(false);
    expect(dark()).toBe(true);
  });
});
