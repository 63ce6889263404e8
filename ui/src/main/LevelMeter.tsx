import { useLayoutEffect, useRef, useState } from "react";
import { meterBarCount } from "./format";
import { barColour, FILL_STEPS, MeterDrive, type Level } from "./meter";

const INITIAL_BARS = 20;

/**
 * A row of bars that lights up from the left with the level (0 to 1), through a spring. The level changes
 * without a render of the view; the bars are drawn by `MeterDrive`, straight into their style.
 */
export function LevelMeter({ level }: { level: Level }) {
  const row = useRef<HTMLDivElement>(null);
  const drive = useRef<MeterDrive | null>(null);
  const [bars, setBars] = useState(INITIAL_BARS);

  useLayoutEffect(() => {
    const el = row.current;
    if (!el) return;
    const measure = () => setBars(meterBarCount(el.getBoundingClientRect().width));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    const d = new MeterDrive((i, step) => {
      const bar = row.current?.children[i] as HTMLElement | undefined;
      if (!bar) return;
      const f = step / FILL_STEPS;
      bar.style.backgroundColor = barColour(f);
      bar.dataset.fill = f.toFixed(3);
    });
    drive.current = d;
    if (level.get() !== 0) d.follow(level.get());
    const unsubscribe = level.subscribe((v) => d.follow(v));
    return () => {
      unsubscribe();
      d.stop();
      drive.current = null;
    };
  }, [level]);

  useLayoutEffect(() => drive.current?.setBars(bars), [bars, level]);

  return (
    <div ref={row} data-testid="level-meter" className="flex h-5 w-full items-stretch gap-1 overflow-hidden">
      {Array.from({ length: bars }, (_, i) => (
        <span key={i} className="w-1.5 shrink-0 rounded-[2px]" />
      ))}
    </div>
  );
}
