// The open dialogs and menus, innermost last. Escape reaches the innermost one alone; while a modal one
// is open, everything outside it is inert and Tab goes round inside it.
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

interface Layer {
  root: () => HTMLElement | null;
  modal: boolean;
  onEscape: () => void;
}

const layers: Layer[] = [];
let inerted: HTMLElement[] = [];
const modalOpenListeners = new Set<() => void>();

/** Calls fn each time a modal layer opens, until the returned function is called. */
export function onModalOpen(fn: () => void): () => void {
  modalOpenListeners.add(fn);
  return () => modalOpenListeners.delete(fn);
}

/** Elements that stay live under a modal layer (the toasts' region). */
export const KEEP_LIVE_ATTRIBUTE = "data-qm-keep-live";
/** Marks a modal layer's root: menus opened inside it are drawn inside it. */
export const LAYER_ROOT_ATTRIBUTE = "data-qm-layer-root";

const FOCUSABLE = "a[href], button, input, select, textarea, [tabindex]";

/** The controls inside root that Tab visits, in order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !(el as HTMLButtonElement).disabled &&
      el.closest("[inert]") === null &&
      el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility !== "hidden",
  );
}

function topModal(): HTMLElement | null {
  for (let i = layers.length - 1; i >= 0; i--) {
    if (layers[i]!.modal) return layers[i]!.root();
  }
  return null;
}

/** Makes everything but the innermost modal layer (and its ancestors) inert. */
function updateInert() {
  for (const el of inerted) el.inert = false;
  inerted = [];
  const root = topModal();
  if (!root) return;
  for (let node: HTMLElement = root; node.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || !(sibling instanceof HTMLElement) || sibling.inert) continue;
      if (sibling.hasAttribute(KEEP_LIVE_ATTRIBUTE) || sibling.tagName === "SCRIPT") continue;
      sibling.inert = true;
      inerted.push(sibling);
    }
  }
}

function onKeyDown(e: KeyboardEvent) {
  if (e.defaultPrevented || layers.length === 0) return;
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    layers.at(-1)!.onEscape();
    return;
  }
  if (e.key !== "Tab") return;
  const root = topModal();
  if (!root) return;
  const list = tabbables(root);
  if (list.length === 0) {
    e.preventDefault();
    return;
  }
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && root.contains(active);
  if (e.shiftKey && (!inside || active === list[0] || active === root)) {
    e.preventDefault();
    list.at(-1)!.focus();
  } else if (!e.shiftKey && (!inside || active === list.at(-1))) {
    e.preventDefault();
    list[0]!.focus();
  }
}

function push(layer: Layer): () => void {
  if (layers.length === 0) document.addEventListener("keydown", onKeyDown);
  layers.push(layer);
  if (layer.modal) {
    updateInert();
    for (const fn of [...modalOpenListeners]) fn();
  }
  return () => {
    const i = layers.indexOf(layer);
    if (i >= 0) layers.splice(i, 1);
    if (layers.length === 0) document.removeEventListener("keydown", onKeyDown);
    if (layer.modal) updateInert();
  };
}

/** Whether an element can take the focus back (still shown, enabled, not behind a modal layer). */
function canFocus(el: Element | null): el is HTMLElement {
  return (
    el instanceof HTMLElement &&
    el.isConnected &&
    !(el as HTMLButtonElement).disabled &&
    el.closest("[inert]") === null &&
    el.getClientRects().length > 0
  );
}

/** A menu's layer while it is open: Escape calls onEscape. */
export function useLayer(open: boolean, onEscape: () => void) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    if (!open) return;
    return push({ root: () => null, modal: false, onEscape: () => escape.current() });
  }, [open]);
}

/**
 * A modal dialog's layer while it is open: the focus moves to its first control, the rest of the page is
 * inert, Escape calls onEscape, and on close the focus goes back to the control that had it before (or to
 * fallback() when that one is gone).
 */
export function useModalLayer(
  open: boolean,
  root: RefObject<HTMLElement | null>,
  onEscape: () => void,
  fallback?: () => Element | null,
) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const back = useRef(fallback);
  back.current = fallback;
  useLayoutEffect(() => {
    if (!open) return;
    const opener = document.activeElement;
    const pop = push({ root: () => root.current, modal: true, onEscape: () => escape.current() });
    const el = root.current;
    if (el) (tabbables(el)[0] ?? el).focus({ preventScroll: true });
    return () => {
      pop();
      const active = document.activeElement;
      // Only when the focus was in the dialog or has fallen to the page itself.
      if (active && active !== document.body && !el?.contains(active)) return;
      if (canFocus(opener)) opener.focus({ preventScroll: true });
      else {
        const other = back.current?.() ?? null;
        if (canFocus(other)) other.focus({ preventScroll: true });
      }
    };
  }, [open, root]);
}

/**
 * Keeps the focus on a control that is disabled while its action runs: a disabled control loses the focus
 * to the page, so it takes it back once it is enabled again.
 */
export function useFocusThroughBusy(ref: RefObject<HTMLElement | null>, disabled: boolean | undefined) {
  const had = useRef(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (disabled) {
      had.current = document.activeElement === el;
    } else if (had.current) {
      had.current = false;
      const active = document.activeElement;
      if (active === null || active === document.body) el.focus({ preventScroll: true });
    }
  }, [ref, disabled]);
}

/**
 * Moves the focus to el when it has fallen to the page or sits on a control that is disabled (and so about
 * to lose it), or when it is still inside within.
 */
export function focusIfLost(el: HTMLElement | null | undefined, within?: Element | null) {
  if (!el) return;
  const active = document.activeElement;
  const lost =
    active === null || active === document.body || !active.isConnected || (active as HTMLButtonElement).disabled === true;
  if (lost || (within && within.contains(active))) el.focus();
}
