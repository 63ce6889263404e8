import { useMotionValueEvent, useSpring } from "motion/react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { meterBarCount, meterBarFill } from "./format";

export const METER_SPRING = { stiffness: 400, damping: 40 };
const INITIAL_BARS = 20;

/** The colour of a bar lit to f: the accent mixed into the muted colour at 40%. */
export function barColour(f: number): string {
  const pct = Math.round(f * 1000) / 10;
  return `color-mix(in srgb, hsl(var(--primary)) ${pct}%, hsl(var(--muted) / 0.4))`;
}

/** A row of bars that lights up from the left with the level (0 to 1), through a spring. */
export function LevelMeter({ level }: { level: number }) {
  const row = useRef<HTMLDivElement>(null);
  const [bars, setBars] = useState(INITIAL_BARS);
  const shown = useSpring(0, METER_SPRING);

  useLayoutEffect(() => {
    const el = row.current;
    if (!el) return;
    const measure = () => setBars(meterBarCount(el.getBoundingClientRect().width));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    shown.set(level);
  }, [level, shown]);

  // Bars are painted straight from the spring, without a redraw of the view per frame.
  const paint = (value: number) => {
    const el = row.current;
    if (!el) return;
    const children = el.children;
    for (let i = 0; i < children.length; i++) {
      const bar = children[i] as HTMLElement;
      const f = meterBarFill(value, children.length, i);
      bar.style.backgroundColor = barColour(f);
      bar.dataset.fill = f.toFixed(3);
    }
  };
  useMotionValueEvent(shown, "change", paint);
  useLayoutEffect(() => paint(shown.get()));

  return (
    <div ref={row} data-testid="level-meter" className="flex h-5 w-full items-stretch gap-1 overflow-hidden">
      {Array.from({ length: bars }, (_, i) => (
        <span key={i} className="w-1.5 shrink-0 rounded-[2px]" />
      ))}
    </div>
  );
}
