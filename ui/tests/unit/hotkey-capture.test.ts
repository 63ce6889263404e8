import { describe, expect, it } from "vitest";
import { captureKey, IDLE, startCapture, type CaptureState, type KeyPress } from "../../src/main/hotkey-capture";

const press = (key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  code,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

const run = (presses: KeyPress[], from: CaptureState = startCapture()) => presses.reduce(captureKey, from);

describe("hotkey capture", () => {
  it.each<[string, KeyPress[], CaptureState]>([
    [
      "Ctrl, then Shift shows both and keeps capturing",
      [press("Control", "ControlLeft", { ctrlKey: true }), press("Shift", "ShiftLeft", { ctrlKey: true, shiftKey: true })],
      { capturing: true, pending: null, caps: ["Ctrl", "Shift"] },
    ],
    [
      "Ctrl, Shift, then V ends with Ctrl+Shift+KeyV",
      [
        press("Control", "ControlLeft", { ctrlKey: true }),
        press("Shift", "ShiftLeft", { ctrlKey: true, shiftKey: true }),
        press("V", "KeyV", { ctrlKey: true, shiftKey: true }),
      ],
      { capturing: false, pending: "Ctrl+Shift+KeyV", caps: ["Ctrl", "Shift", "V"] },
    ],
    [
      "a key without modifiers is ignored",
      [press("v", "KeyV")],
      { capturing: true, pending: null, caps: [] },
    ],
    [
      "Escape cancels even with modifiers held",
      [press("Control", "ControlLeft", { ctrlKey: true }), press("Escape", "Escape", { ctrlKey: true })],
      IDLE,
    ],
    [
      "Ctrl with minus keeps the code name in the caps",
      [press("-", "Minus", { ctrlKey: true })],
      { capturing: false, pending: "Ctrl+Minus", caps: ["Ctrl", "Minus"] },
    ],
    [
      "modifiers in the fixed order Ctrl, Shift, Alt, Win",
      [press("1", "Digit1", { metaKey: true, altKey: true, shiftKey: true, ctrlKey: true })],
      { capturing: false, pending: "Ctrl+Shift+Alt+Win+Digit1", caps: ["Ctrl", "Shift", "Alt", "Win", "1"] },
    ],
    [
      "a keypad key keeps its name",
      [press("1", "Numpad1", { altKey: true })],
      { capturing: false, pending: "Alt+Numpad1", caps: ["Alt", "Numpad1"] },
    ],
    [
      "releasing to a lone modifier list shows what is held",
      [press("Control", "ControlLeft", { ctrlKey: true }), press("Alt", "AltLeft", { altKey: true })],
      { capturing: true, pending: null, caps: ["Alt"] },
    ],
  ])("%s", (_, presses, expected) => expect(run(presses)).toEqual(expected));

  it("changes nothing while not capturing", () => {
    const pending: CaptureState = { capturing: false, pending: "Ctrl+KeyA", caps: ["Ctrl", "A"] };
    expect(captureKey(pending, press("b", "KeyB", { ctrlKey: true }))).toBe(pending);
    expect(captureKey(IDLE, press("Escape", "Escape"))).toBe(IDLE);
  });
});
