import { describe, expect, it } from "vitest";
import { barGeometry, drawBars, reduceSamples, smoothLevels, type BarContext } from "../../src/lib/waveform";

describe("reduceSamples", () => {
  it("takes the peak magnitude of each bucket for 100 samples (buckets of 3 or 4)", () => {
    const samples = Array.from({ length: 100 }, (_, j) => (j % 2 ? -1 : 1) * (j + 1) / 1000);
    const out = reduceSamples(samples);
    expect(out).toHaveLength(32);
    // Magnitudes grow with the index, so a bucket's peak is its last sample: sample n has (n + 1) / 1000.
    const lastOfBucket = [
      3, 6, 9, 12, 15, 18, 21, 25, 28, 31, 34, 37, 40, 43, 46, 50,
      53, 56, 59, 62, 65, 68, 71, 75, 78, 81, 84, 87, 90, 93, 96, 100,
    ];
    lastOfBucket.forEach((n, i) => expect(out[i]).toBeCloseTo(n / 1000, 12));
  });

  it("uses the negative peak of a bucket", () => {
    const samples = new Array<number>(64).fill(0.01);
    samples[10] = -0.5;
    expect(reduceSamples(samples)[5]).toBe(0.5);
    expect(reduceSamples(samples)[4]).toBe(0.01);
  });

  it("interpolates 10 samples", () => {
    const samples = [0, 0.9, -0.3, 0.3, 0, 0, 0, 0, 0, -1];
    const out = reduceSamples(samples);
    expect(out[0]).toBe(0);
    expect(out[31]).toBe(1);
    // i = 1: p = 9/31 -> between |0| and |0.9|
    const p = 9 / 31;
    expect(out[1]).toBeCloseTo(0.9 * p, 12);
    // i = 7: p = 63/31 = 2.032..: between |-0.3| and |0.3|
    expect(out[7]).toBeCloseTo(0.3, 12);
    for (const v of out) expect(v).toBeGreaterThanOrEqual(0);
  });

  it("gives the one sample's magnitude everywhere for a single sample", () => {
    expect(reduceSamples([-0.25])).toEqual(new Array(32).fill(0.25));
  });

  it("gives 32 zeros for an empty payload", () => {
    expect(reduceSamples([])).toEqual(new Array(32).fill(0));
  });

  it("handles exactly 32 samples one per bar", () => {
    const samples = Array.from({ length: 32 }, (_, i) => -i / 100);
    expect(reduceSamples(samples)).toEqual(samples.map((s) => Math.abs(s)));
  });

  it("counts values that are not numbers as silence", () => {
    expect(reduceSamples(["x", null, Number.NaN, 0.5] as unknown[])[31]).toBe(0.5);
    expect(reduceSamples(["x", null, Number.NaN, 0.5] as unknown[])[0]).toBe(0);
  });
});

describe("smoothLevels", () => {
  it("keeps 80% of the old level and adds 20% of the new value", () => {
    const levels = new Array(32).fill(0.5);
    smoothLevels(levels, new Array(32).fill(1));
    expect(levels[0]).toBeCloseTo(0.6, 12);
  });

  it("only decays the bars on an empty payload", () => {
    const levels = new Array(32).fill(0.1);
    smoothLevels(levels, reduceSamples([]));
    expect(levels[3]).toBeCloseTo(0.08, 12);
  });
});

describe("barGeometry", () => {
  it("gives a full-height bar at full opacity for a level of 1/60", () => {
    const bar = barGeometry(0, 1 / 60);
    expect(bar.height).toBeCloseTo(24.64, 10);
    expect(bar.y).toBeCloseTo(14 - 12.32, 10);
    expect(bar.opacity).toBe(1);
    expect(bar.radius).toBe(1.5);
  });

  it("caps louder levels at full height", () => {
    expect(barGeometry(3, 0.5).height).toBeCloseTo(24.64, 10);
  });

  it("gives a 3 px bar at half opacity for silence", () => {
    const bar = barGeometry(31, 0);
    expect(bar.height).toBe(3);
    expect(bar.y).toBe(12.5);
    expect(bar.opacity).toBe(0.5);
    expect(bar.radius).toBeCloseTo(0.45, 12);
    expect(bar.x).toBeCloseTo(31 * 5.25 + 0.5, 12);
    expect(bar.width).toBe(4.25);
  });

  it("scales between", () => {
    const bar = barGeometry(1, 0.5 / 60);
    expect(bar.height).toBeCloseTo(12.32, 10);
    expect(bar.opacity).toBeCloseTo(0.75, 12);
  });
});

describe("drawBars", () => {
  it("clears the surface and fills one rounded bar per level in the given colour", () => {
    const calls: string[] = [];
    const ctx: BarContext = {
      fillStyle: "",
      clearRect: (...a) => calls.push(`clear ${a.join(",")}`),
      beginPath: () => {},
      fill: () => calls.push(`fill ${String(ctx.fillStyle)}`),
      rect: () => calls.push("rect"),
      roundRect: (x, y, w, h, r) => calls.push(`round ${x},${y},${w},${h},${r}`),
    };
    const levels = new Array(32).fill(0);
    levels[0] = 1;
    drawBars(ctx, levels, { r: 245, g: 163, b: 20 });
    expect(calls[0]).toBe("clear 0,0,168,28");
    expect(calls.filter((c) => c.startsWith("round"))).toHaveLength(32);
    expect(calls[2]).toBe("fill rgba(245, 163, 20, 1)");
    expect(calls[4]).toBe("fill rgba(245, 163, 20, 0.5)");
  });
});
