// @vitest-environment jsdom
import { act, Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { meterBarFill } from "../../src/main/format";
import { LevelMeter } from "../../src/main/LevelMeter";
import { barStep, createLevel, drawnSteps, FILL_STEPS, LevelSpring, MeterDrive } from "../../src/main/meter";
import { reactRoot } from "./react-root";

const FRAME = 1000 / 60;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** A drive over n bars that records each frame and what each frame wrote. */
function recorded(n: number) {
  const steps = new Array<number>(n).fill(-1);
  const frames: Array<Array<[number, number]>> = [[]];
  const drive = new MeterDrive((bar, step) => {
    frames.at(-1)!.push([bar, step]);
    steps[bar] = step;
  });
  const real = globalThis.requestAnimationFrame;
  vi.spyOn(globalThis, "requestAnimationFrame").mockImplementation((cb) =>
    real((t) => {
      frames.push([]);
      cb(t);
    }),
  );
  drive.setBars(n);
  return { drive, steps, frames };
}

describe("the meter's drawing", () => {
  it.each([
    [0.35, 10],
    [0.5, 7],
    [1 / 3, 29],
    [0.004, 29],
    [1, 4],
    [0, 5],
  ])("at level %d, %d bars show the fills of the rule, in steps", (level, n) => {
    for (let i = 0; i < n; i++)
      expect(barStep(drawnSteps(level, n), i)).toBe(Math.round(meterBarFill(level, n, i) * FILL_STEPS));
  });

  it("the spring is critically damped at 20 per second and keeps its speed when aimed again", () => {
    const s = new LevelSpring(0, 0);
    s.follow(1, 0);
    // 1 − (1 + ωt)·e^(−ωt) with ω = √400 = 20 per second.
    expect(s.at(50)).toBeCloseTo(1 - 2 * Math.exp(-1), 6);
    expect(s.at(1000)).toBeCloseTo(1, 6);
    const s2 = new LevelSpring(0, 0);
    s2.follow(1, 0);
    const before = s2.at(40);
    s2.follow(0, 40);
    expect(s2.at(40)).toBeCloseTo(before, 9);
    expect(s2.at(45)).toBeGreaterThan(before); // still moving up for a moment
  });

  it("follows the level to rest, writing a bar only when its step changes, then asks for nothing", () => {
    const { drive, steps, frames } = recorded(10);
    expect(steps).toEqual(new Array(10).fill(0));
    drive.follow(0.45);
    vi.advanceTimersByTime(2000);
    expect(steps).toEqual([255, 255, 255, 255, 128, 0, 0, 0, 0, 0]);
    expect(drive.running).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    // Every write changes its bar; frames that write nothing are rare (a change a little later than foreseen).
    const last = new Array<number>(10).fill(0);
    for (const f of frames.slice(1))
      for (const [bar, step] of f) {
        expect(step).not.toBe(last[bar]);
        last[bar] = step;
      }
    const empty = frames.slice(1).filter((f) => f.length === 0).length;
    expect(empty).toBeLessThanOrEqual(2);
    const drawn = frames.length - 1;
    vi.advanceTimersByTime(1000);
    expect(frames.length - 1).toBe(drawn);
  });

  it("a change smaller than a step draws nothing and asks for no frame", () => {
    const { drive, frames } = recorded(29);
    drive.follow(0.004);
    vi.advanceTimersByTime(2000);
    const count = frames.length;
    // 0.004 and 0.00405 are both 30 steps of 29 bars: nothing shows the difference.
    for (const level of [0.00405, 0.004, 0.00402, 0.004]) {
      drive.follow(level);
      expect(drive.running).toBe(false);
      vi.advanceTimersByTime(80);
    }
    expect(frames.length).toBe(count);
  });

  it("with a level that keeps changing, frames come only as often as what is shown changes", () => {
    const { drive, frames } = recorded(29);
    const writes = () => frames.reduce((n, f) => n + (f.length ? 1 : 0), 0);
    // Around 0.004, a step either side of it every 80 ms: about 12 changes a second at most.
    for (let k = 0; k < 50; k++) {
      drive.follow(k % 2 ? 0.0042 : 0.0038);
      vi.advanceTimersByTime(80);
    }
    const seconds = (50 * 80) / 1000;
    expect(frames.length / seconds).toBeLessThan(60 / 2);
    expect(frames.length - writes()).toBeLessThanOrEqual(frames.length / 4);
  });
});

describe("LevelMeter", () => {
  const { host, render } = reactRoot();
  beforeEach(() => {
    globalThis.ResizeObserver = class {
      observe() {}
      disconnect() {}
      unobserve() {}
    } as unknown as typeof ResizeObserver;
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ width: 96 } as DOMRect);
  });

  it("renders once; the level and the spring's frames reach the bars without a render", () => {
    const level = createLevel();
    let renders = 0;
    render(
      <Profiler id="meter" onRender={() => renders++}>
        <LevelMeter level={level} />
      </Profiler>,
    );
    const bars = () => [...host().querySelectorAll<HTMLElement>('[data-testid="level-meter"] span')];
    expect(bars()).toHaveLength(10);
    const afterMount = renders;
    act(() => level.set(0.45));
    act(() => void vi.advanceTimersByTime(120 * FRAME));
    expect(bars().map((b) => Number(b.dataset.fill))).toEqual([1, 1, 1, 1, 0.502, 0, 0, 0, 0, 0]);
    expect(bars()[4]?.style.backgroundColor).toMatch(/^color-mix\(/);
    for (let k = 0; k < 20; k++) act(() => void (level.set(k % 2 ? 0.3 : 0.6), vi.advanceTimersByTime(80)));
    expect(renders).toBe(afterMount);
  });
});
