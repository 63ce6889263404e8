// What the recording overlay shows, driven by the engine's events. Kept apart from the view so that
// every event is handled the moment it arrives (no audio block is lost while a redraw is pending).
import { createStore, type StoreApi } from "zustand/vanilla";
import type { EventHandler, Unlisten } from "../lib/bridge";
import { EVENTS } from "../lib/events";
import { BAR_COUNT, reduceSamples, smoothLevels } from "../lib/waveform";

export const NOTICE_MS = 2500;
export const TIMER_PERIOD_MS = 1000;

/** A dictation state name ("idle", "recording", "transcribing", "inputting", "error") or "blocked". */
export type OverlayState = string;

export interface OverlayView {
  state: OverlayState;
  seconds: number;
}

export interface OverlayDeps {
  listen: (event: string, handler: EventHandler) => Unlisten;
  hideWindow: () => Promise<unknown>;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (id: unknown) => void;
  setInterval?: (fn: () => void, ms: number) => unknown;
  clearInterval?: (id: unknown) => void;
}

export interface OverlayModel {
  store: StoreApi<OverlayView>;
  /** The smoothed bar levels (32 values). */
  levels: () => readonly number[];
  /** Called after every change of the levels. */
  onLevels: (fn: () => void) => () => void;
  dispose: () => void;
}

export function createOverlayModel(deps: OverlayDeps): OverlayModel {
  const setT = deps.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const clearT = deps.clearTimeout ?? ((id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>));
  const setI = deps.setInterval ?? ((fn, ms) => globalThis.setInterval(fn, ms));
  const clearI = deps.clearInterval ?? ((id) => globalThis.clearInterval(id as ReturnType<typeof setInterval>));

  const store = createStore<OverlayView>()(() => ({ state: "idle", seconds: 0 }));
  let levels: number[] = new Array<number>(BAR_COUNT).fill(0);
  const levelListeners = new Set<() => void>();
  const hideTimers = new Set<unknown>();
  let ticker: unknown = null;
  let audioUnlisten: Unlisten | null = null;

  const levelsChanged = () => {
    for (const fn of [...levelListeners]) fn();
  };

  const onAudio: EventHandler = (payload) => {
    const samples = Array.isArray(payload) ? payload : [];
    smoothLevels(levels, reduceSamples(samples));
    levelsChanged();
  };

  // The timer and the audio subscription live exactly while the state is "recording".
  const startRecording = () => {
    ticker = setI(() => store.setState((s) => ({ seconds: s.seconds + 1 })), TIMER_PERIOD_MS);
    audioUnlisten = deps.listen(EVENTS.audioData, onAudio);
  };
  const stopRecording = () => {
    if (ticker !== null) clearI(ticker);
    ticker = null;
    audioUnlisten?.();
    audioUnlisten = null;
  };

  const setState = (next: OverlayState) => {
    const prev = store.getState().state;
    if (prev === next) return;
    if (prev === "recording") stopRecording();
    store.setState({ state: next });
    if (next === "recording") startRecording();
  };

  // Leaving the notice cancels its pending hides, so a recording that starts within 2.5 s of a
  // refusal is not hidden under the user.
  const cancelHides = () => {
    for (const id of hideTimers) clearT(id);
    hideTimers.clear();
  };

  const onBlocked: EventHandler = () => {
    setState("blocked");
    const id = setT(() => {
      hideTimers.delete(id);
      deps.hideWindow().catch(() => {});
    }, NOTICE_MS);
    hideTimers.add(id);
  };

  const unlisteners = [
    deps.listen(EVENTS.recordingReset, () => {
      cancelHides();
      setState("recording");
      store.setState({ seconds: 0 });
      levels = new Array<number>(BAR_COUNT).fill(0);
      levelsChanged();
    }),
    deps.listen(EVENTS.stateChanged, (payload) => {
      cancelHides();
      setState(typeof payload === "string" ? payload : String(payload));
    }),
    deps.listen(EVENTS.recordingBlocked, onBlocked),
    deps.listen(EVENTS.creditsExhausted, onBlocked),
  ];

  return {
    store,
    levels: () => levels,
    onLevels: (fn) => {
      levelListeners.add(fn);
      return () => levelListeners.delete(fn);
    },
    dispose: () => {
      stopRecording();
      cancelHides();
      for (const un of unlisteners) un();
      levelListeners.clear();
    },
  };
}
