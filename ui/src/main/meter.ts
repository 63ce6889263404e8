import { spring } from "motion";

/** The displayed level follows the card's level through this spring. */
export const METER_SPRING = { stiffness: 400, damping: 40, mass: 1 };

/**
 * The steps of a bar's fill that can show: from the muted colour to the accent each colour channel of a
 * bar moves by at most 255 levels, so a step of 1/255 is at most one level of every channel.
 */
export const FILL_STEPS = 255;

// The display's frame, for the spring's look ahead; the frames themselves come from the browser.
const FRAME_MS = 1000 / 60;
// Past this the spring has less than a billionth of its move left: nothing it draws changes any more.
const SETTLE_MS = 1500;

/** The colour of a bar lit to f: the accent mixed into the muted colour at 40%. */
export function barColour(f: number): string {
  const pct = Math.round(f * 1000) / 10;
  return `color-mix(in srgb, hsl(var(--primary)) ${pct}%, hsl(var(--muted) / 0.4))`;
}

/**
 * What n bars show at level L, as one number: L × n in fill steps. Bar i's fill is
 * min(max(L × n − i, 0), 1); rounded to steps it is `barStep` of this number.
 */
export function drawnSteps(level: number, bars: number): number {
  return Math.round(Math.min(Math.max(Number.isFinite(level) ? level : 0, 0), 1) * bars * FILL_STEPS);
}

/** Bar i's fill in steps (0 to FILL_STEPS) when the bars show `drawn`. */
export function barStep(drawn: number, i: number): number {
  return Math.min(Math.max(drawn - i * FILL_STEPS, 0), FILL_STEPS);
}

/** A level that changes without a render: the card sets it, the meter follows it. */
export interface Level {
  get(): number;
  set(value: number): void;
  subscribe(listener: (value: number) => void): () => void;
}

export function createLevel(initial = 0): Level {
  let value = initial;
  const listeners = new Set<(value: number) => void>();
  return {
    get: () => value,
    set(next) {
      if (next === value) return;
      value = next;
      for (const l of listeners) l(value);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The displayed level on a clock in milliseconds: the spring's curve from where it was to the last target. */
export class LevelSpring {
  private curve;
  private start: number;
  target: number;

  constructor(value = 0, now = 0) {
    this.curve = LevelSpring.curve(value, value, 0);
    this.start = now;
    this.target = value;
  }

  // The thresholds at which the library's spring ends at its target are far below a fill step.
  private static curve(from: number, to: number, velocity: number) {
    return spring({ keyframes: [from, to], velocity, ...METER_SPRING, restDelta: 1e-9, restSpeed: 1e-9 });
  }

  at(now: number): number {
    return this.curve.next(Math.max(now - this.start, 0)).value;
  }

  /** Aims at a new target from the current place and speed. */
  follow(target: number, now: number) {
    const t = Math.max(now - this.start, 0);
    const from = this.curve.next(t).value;
    const velocity = this.curve.velocity?.(t) ?? 0;
    this.curve = LevelSpring.curve(from, target, velocity);
    this.start = now;
    this.target = target;
  }
}

/**
 * Draws the bars from the spring, outside any render: a frame is asked for only when what the bars show
 * is about to change, a bar is written only when its own step changed, and nothing runs once the spring
 * can no longer change what is shown.
 */
export class MeterDrive {
  private readonly spring: LevelSpring;
  private bars = 0;
  private shown = -1;
  private written: number[] = [];
  private frame = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly paint: (bar: number, step: number) => void,
    level = 0,
  ) {
    this.spring = new LevelSpring(level, performance.now());
  }

  /** The number of bars changed (and at the start): every bar is written again. */
  setBars(bars: number) {
    this.bars = bars;
    this.written = new Array<number>(bars).fill(-1);
    this.shown = -1;
    this.draw(performance.now());
  }

  follow(level: number) {
    const now = performance.now();
    this.spring.follow(level, now);
    this.schedule(now);
  }

  /** Whether a frame or a timer is still to come. */
  get running(): boolean {
    return this.frame !== 0 || this.timer !== undefined;
  }

  stop() {
    if (this.frame) cancelAnimationFrame(this.frame);
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.frame = 0;
    this.timer = undefined;
  }

  private readonly tick = () => {
    this.frame = 0;
    this.draw(performance.now());
  };

  private draw(now: number) {
    const drawn = drawnSteps(this.spring.at(now), this.bars);
    if (drawn !== this.shown) {
      this.shown = drawn;
      for (let i = 0; i < this.bars; i++) {
        const step = barStep(drawn, i);
        if (step === this.written[i]) continue;
        this.written[i] = step;
        this.paint(i, step);
      }
    }
    this.schedule(now);
  }

  /** A frame for the next change of what is shown: at once when due within a frame, else by a timer. */
  private schedule(now: number) {
    this.stop();
    const due = this.nextChange(now);
    if (due === null) return;
    if (due <= FRAME_MS) {
      this.frame = requestAnimationFrame(this.tick);
    } else {
      // Half a frame early, so that the frame asked for is the one at which the change falls.
      this.timer = setTimeout(() => {
        this.timer = undefined;
        this.frame = requestAnimationFrame(this.tick);
      }, due - FRAME_MS / 2);
    }
  }

  /** In how many milliseconds what is shown changes, looking a frame at a time; null when it never does. */
  private nextChange(now: number): number | null {
    if (this.bars === 0) return null;
    for (let t = FRAME_MS; t <= SETTLE_MS; t += FRAME_MS) {
      if (drawnSteps(this.spring.at(now + t), this.bars) !== this.shown) return t;
    }
    return drawnSteps(this.spring.target, this.bars) !== this.shown ? SETTLE_MS : null;
  }
}
