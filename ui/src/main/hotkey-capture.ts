// Recording a new hotkey from key presses: modifiers first, then one key.

export interface CaptureState {
  capturing: boolean;
  /** The hotkey text to apply ("Ctrl+Shift+KeyV"), once a key with modifiers was pressed. */
  pending: string | null;
  /** The caps shown for the pending or partial combination. */
  caps: string[];
}

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export const IDLE: CaptureState = { capturing: false, pending: null, caps: [] };

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta"]);

export const startCapture = (): CaptureState => ({ capturing: true, pending: null, caps: [] });

/** The next state after one key press; a press while not capturing changes nothing. */
export function captureKey(state: CaptureState, e: KeyPress): CaptureState {
  if (!state.capturing) return state;
  if (e.key === "Escape") return IDLE;
  const mods: string[] = [];
  if (e.ctrlKey) mods.push("Ctrl");
  if (e.shiftKey) mods.push("Shift");
  if (e.altKey) mods.push("Alt");
  if (e.metaKey) mods.push("Win");
  if (MODIFIER_KEYS.has(e.key)) return { ...state, caps: mods };
  if (mods.length === 0 || e.code === "") return state;
  return {
    capturing: false,
    pending: [...mods, e.code].join("+"),
    caps: [...mods, e.code.replace(/^(?:Key|Digit)/, "")],
  };
}
