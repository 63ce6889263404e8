// The overlay's waveform: 32 bars from the microphone samples of each "audio_data" event.

export const BAR_COUNT = 32;
export const GAIN = 60;
export const MIN_HALF_HEIGHT = 1.5;
export const HEIGHT_FACTOR = 0.44;
export const SMOOTH_OLD = 0.8;
export const SMOOTH_NEW = 0.2;
export const SURFACE_WIDTH = 168;
export const SURFACE_HEIGHT = 28;

const SLOT = SURFACE_WIDTH / BAR_COUNT; // 5.25 px

const magnitude = (x: unknown): number => {
  const n = typeof x === "number" ? Math.abs(x) : 0;
  return Number.isFinite(n) ? n : 0;
};

/** Reduces samples to 32 values: bucket peaks when there are at least 32, else interpolation. */
export function reduceSamples(samples: ArrayLike<unknown>): number[] {
  const len = samples.length;
  const out = new Array<number>(BAR_COUNT).fill(0);
  if (len >= BAR_COUNT) {
    for (let i = 0; i < BAR_COUNT; i++) {
      const start = Math.floor((i * len) / BAR_COUNT);
      const end = Math.floor(((i + 1) * len) / BAR_COUNT);
      let peak = 0;
      for (let j = start; j < end; j++) peak = Math.max(peak, magnitude(samples[j]));
      out[i] = peak;
    }
    return out;
  }
  for (let i = 0; i < BAR_COUNT; i++) {
    const p = (i / (BAR_COUNT - 1)) * (len - 1);
    const g = Math.floor(p);
    const t = p - g;
    if (g >= len - 1) out[i] = len > 0 ? magnitude(samples[len - 1]) : 0;
    else out[i] = magnitude(samples[g]) * (1 - t) + magnitude(samples[g + 1]) * t;
  }
  return out;
}

/** level := 0.8 level + 0.2 value, in place. */
export function smoothLevels(levels: number[], values: readonly number[]): number[] {
  for (let i = 0; i < levels.length; i++) {
    levels[i] = SMOOTH_OLD * (levels[i] ?? 0) + SMOOTH_NEW * (values[i] ?? 0);
  }
  return levels;
}

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
  opacity: number;
}

/** Where bar i of level m lies on the 168 x 28 px surface. */
export function barGeometry(i: number, level: number): Bar {
  const v = Math.min(level * GAIN, 1);
  const half = Math.max(MIN_HALF_HEIGHT, v * SURFACE_HEIGHT * HEIGHT_FACTOR);
  const mid = SURFACE_HEIGHT / 2;
  return {
    x: i * SLOT + 0.5,
    y: mid - half,
    width: SLOT - 1,
    height: 2 * half,
    radius: Math.min(1.5, 0.3 * half),
    opacity: 0.5 + 0.5 * Math.max(v, 0),
  };
}

export interface BarContext {
  clearRect(x: number, y: number, w: number, h: number): void;
  beginPath(): void;
  fill(): void;
  fillStyle: string | CanvasGradient | CanvasPattern;
  roundRect?(x: number, y: number, w: number, h: number, r: number): void;
  rect(x: number, y: number, w: number, h: number): void;
}

/** Clears the surface and draws every bar in the accent colour. */
export function drawBars(ctx: BarContext, levels: readonly number[], rgb: { r: number; g: number; b: number }): void {
  ctx.clearRect(0, 0, SURFACE_WIDTH, SURFACE_HEIGHT);
  for (let i = 0; i < levels.length; i++) {
    const bar = barGeometry(i, levels[i] ?? 0);
    ctx.fillStyle = `rgba(${rgb.r}, ${rgb.g}, ${rgb.b}, ${bar.opacity})`;
    ctx.beginPath();
    if (typeof ctx.roundRect === "function") ctx.roundRect(bar.x, bar.y, bar.width, bar.height, bar.radius);
    else ctx.rect(bar.x, bar.y, bar.width, bar.height);
    ctx.fill();
  }
}
