// Whether the main window is on screen. It leaves when the page hides or minimizes it, or when the web
// view reports the page hidden; it comes back when the page is visible again or the window gains the focus
// (the notification-area icon shows and focuses it).
import { useSyncExternalStore } from "react";

let shown = typeof document === "undefined" || document.visibilityState !== "hidden";
const subscribers = new Set<() => void>();

function set(next: boolean) {
  if (next === shown) return;
  shown = next;
  for (const fn of [...subscribers]) fn();
}

export const windowShown = () => shown;

/** The page itself took the window off screen (hide or minimize). */
export const markWindowHidden = () => set(false);

/** Follows the page's visibility and the window's focus. Returns the function that stops. */
export function installPresence(win: Window = window): () => void {
  const doc = win.document;
  const onVisibility = () => set(doc.visibilityState !== "hidden");
  const onFocus = () => set(true);
  doc.addEventListener("visibilitychange", onVisibility);
  win.addEventListener("focus", onFocus);
  return () => {
    doc.removeEventListener("visibilitychange", onVisibility);
    win.removeEventListener("focus", onFocus);
  };
}

function subscribe(fn: () => void) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function useWindowShown(): boolean {
  return useSyncExternalStore(subscribe, windowShown, windowShown);
}
