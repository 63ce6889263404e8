import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EventHandler } from "../../src/lib/bridge";
import { createOverlayModel, type OverlayModel } from "../../src/overlay/model";

// A bus standing in for the bridge: every event reaches every listener.
function makeBus() {
  const handlers = new Map<string, Set<EventHandler>>();
  return {
    listen: (event: string, fn: EventHandler) => {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      set.add(fn);
      return () => set.delete(fn);
    },
    emit: (event: string, payload: unknown = null) => {
      for (const fn of [...(handlers.get(event) ?? [])]) fn(payload);
    },
    count: (event: string) => handlers.get(event)?.size ?? 0,
  };
}

describe("overlay model", () => {
  let bus: ReturnType<typeof makeBus>;
  let hide: ReturnType<typeof vi.fn<() => Promise<unknown>>>;
  let model: OverlayModel;
  const state = () => model.store.getState();

  beforeEach(() => {
    vi.useFakeTimers();
    bus = makeBus();
    hide = vi.fn(() => Promise.resolve(null));
    model = createOverlayModel({ listen: bus.listen, hideWindow: hide });
  });
  afterEach(() => {
    model.dispose();
    vi.useRealTimers();
  });

  it("starts idle at 0 with flat bars", () => {
    expect(state()).toEqual({ state: "idle", seconds: 0 });
    expect(model.levels()).toEqual(new Array(32).fill(0));
  });

  it("counts seconds while recording and stops when the state changes", () => {
    bus.emit("state_changed", "recording");
    bus.emit("recording_reset");
    vi.advanceTimersByTime(59_000);
    expect(state().seconds).toBe(59);
    vi.advanceTimersByTime(1000);
    expect(state().seconds).toBe(60);
    bus.emit("state_changed", "transcribing");
    vi.advanceTimersByTime(5000);
    expect(state()).toEqual({ state: "transcribing", seconds: 60 });
  });

  it("starts a new recording at 0", () => {
    bus.emit("state_changed", "recording");
    vi.advanceTimersByTime(3000);
    bus.emit("state_changed", "idle");
    bus.emit("state_changed", "recording");
    bus.emit("recording_reset");
    expect(state().seconds).toBe(0);
    vi.advanceTimersByTime(1000);
    expect(state().seconds).toBe(1);
  });

  it("recording_reset alone enters recording", () => {
    bus.emit("recording_reset");
    expect(state().state).toBe("recording");
    vi.advanceTimersByTime(2000);
    expect(state().seconds).toBe(2);
  });

  it("takes audio only while recording", () => {
    const redraws = vi.fn();
    model.onLevels(redraws);
    bus.emit("audio_data", new Array(64).fill(0.5));
    expect(model.levels()[0]).toBe(0);
    expect(bus.count("audio_data")).toBe(0);

    bus.emit("recording_reset");
    redraws.mockClear();
    bus.emit("audio_data", new Array(64).fill(0.5));
    expect(model.levels()[0]).toBeCloseTo(0.1, 12);
    expect(redraws).toHaveBeenCalledTimes(1);
    bus.emit("audio_data", []);
    expect(model.levels()[0]).toBeCloseTo(0.08, 12);

    bus.emit("state_changed", "transcribing");
    expect(bus.count("audio_data")).toBe(0);
    bus.emit("audio_data", new Array(64).fill(0.5));
    expect(model.levels()[0]).toBeCloseTo(0.08, 12);
  });

  it("treats a payload that is not a list as silence", () => {
    bus.emit("recording_reset");
    bus.emit("audio_data", new Array(32).fill(1));
    bus.emit("audio_data", { length: 40 });
    expect(model.levels()[5]).toBeCloseTo(0.16, 12);
  });

  it("flattens the bars on recording_reset", () => {
    bus.emit("recording_reset");
    bus.emit("audio_data", new Array(32).fill(1));
    bus.emit("recording_reset");
    expect(model.levels()).toEqual(new Array(32).fill(0));
  });

  it("shows any state name it is sent, text or not", () => {
    bus.emit("state_changed", "error");
    expect(state().state).toBe("error");
    bus.emit("state_changed", null);
    expect(state().state).toBe("null");
  });

  it.each(["recording_blocked", "credits_exhausted"])("%s shows the notice and hides the window after 2.5 s", (event) => {
    bus.emit(event, "no credits");
    expect(state().state).toBe("blocked");
    vi.advanceTimersByTime(2499);
    expect(hide).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(hide).toHaveBeenCalledTimes(1);
    expect(state().state).toBe("blocked");
  });

  it("hides 2.5 s after each of two notices", () => {
    bus.emit("recording_blocked", "x");
    vi.advanceTimersByTime(1000);
    bus.emit("recording_blocked", "x");
    vi.advanceTimersByTime(1500);
    expect(hide).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(hide).toHaveBeenCalledTimes(2);
  });

  it("does not hide a recording that began after a notice", () => {
    bus.emit("recording_blocked", "x");
    vi.advanceTimersByTime(1000);
    bus.emit("state_changed", "recording");
    bus.emit("recording_reset");
    vi.advanceTimersByTime(5000);
    expect(hide).not.toHaveBeenCalled();
    expect(state()).toEqual({ state: "recording", seconds: 5 });
  });

  it("ignores a failed hide", async () => {
    hide.mockImplementation(() => Promise.reject("window gone"));
    bus.emit("recording_blocked", "x");
    vi.advanceTimersByTime(2500);
    await Promise.resolve();
    expect(hide).toHaveBeenCalledTimes(1);
  });

  it("leaves no listener behind when disposed", () => {
    bus.emit("recording_reset");
    model.dispose();
    for (const e of ["recording_reset", "state_changed", "recording_blocked", "credits_exhausted", "audio_data"]) {
      expect(bus.count(e)).toBe(0);
    }
  });
});
