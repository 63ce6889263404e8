import { IconCoinOff, IconMicrophoneFilled } from "@tabler/icons-react";
import { useCallback, useEffect, useRef } from "react";
import { useStore } from "zustand";
import { primaryColorRgb, type Rgb } from "../lib/color";
import { formatTimer } from "../lib/format";
import { useT } from "../lib/i18n";
import { drawBars, SURFACE_HEIGHT, SURFACE_WIDTH } from "../lib/waveform";
import type { OverlayModel } from "./model";

const STATUS_KEYS: Record<string, string> = {
  transcribing: "recording.transcribing",
  inputting: "recording.inputting",
  idle: "recording.processing",
};

function Spinner() {
  return (
    <span
      data-testid="spinner"
      aria-hidden
      className="block h-3.5 w-3.5 shrink-0 animate-spin rounded-full border-2 border-primary/30 border-t-primary"
    />
  );
}

function Waveform({ model }: { model: OverlayModel }) {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const colour = useRef<Rgb | null>(null);

  const draw = useCallback(() => {
    const el = canvas.current;
    const ctx = el?.getContext("2d");
    if (!el || !ctx) return;
    colour.current ??= primaryColorRgb();
    const dpr = window.devicePixelRatio || 1;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    drawBars(ctx, model.levels(), colour.current);
  }, [model]);

  const attach = useCallback(
    (el: HTMLCanvasElement | null) => {
      canvas.current = el;
      if (!el) return;
      const dpr = window.devicePixelRatio || 1;
      el.width = Math.round(SURFACE_WIDTH * dpr);
      el.height = Math.round(SURFACE_HEIGHT * dpr);
      draw();
    },
    [draw],
  );

  useEffect(() => model.onLevels(draw), [model, draw]);

  return (
    <canvas
      ref={attach}
      data-testid="waveform"
      className="block h-[28px] w-[168px] shrink-0"
      width={SURFACE_WIDTH}
      height={SURFACE_HEIGHT}
    />
  );
}

/** The pill of the overlay window. */
export function RecordingOverlay({ model }: { model: OverlayModel }) {
  const state = useStore(model.store, (s) => s.state);
  const seconds = useStore(model.store, (s) => s.seconds);
  const { t } = useT();

  let content;
  if (state === "recording") {
    content = (
      <>
        <span className="relative flex h-3.5 w-3.5 shrink-0 items-center justify-center" data-testid="mic">
          <span aria-hidden className="absolute inset-0 animate-ping rounded-full bg-primary/30" />
          <IconMicrophoneFilled size={14} className="relative text-primary" aria-hidden />
        </span>
        <span className="flex min-w-0 flex-1 justify-center">
          <Waveform model={model} />
        </span>
        <span aria-hidden className="h-4 w-px shrink-0 bg-border" />
        <span data-testid="timer" className="shrink-0 font-mono text-[12px] text-primary tabular-nums">
          {formatTimer(seconds)}
        </span>
      </>
    );
  } else if (state === "blocked") {
    content = (
      <>
        <IconCoinOff size={14} className="shrink-0 text-warning" aria-hidden data-testid="coin-off" />
        <span data-testid="status" className="min-w-0 flex-1 truncate text-[12px] text-warning">
          {t("recording.noCredits")}
        </span>
      </>
    );
  } else {
    const key = Object.hasOwn(STATUS_KEYS, state) ? STATUS_KEYS[state] : undefined;
    content = (
      <>
        <Spinner />
        <span data-testid="status" className="min-w-0 flex-1 truncate text-center text-[12px] text-primary">
          {key ? t(key) : ""}
        </span>
      </>
    );
  }

  return (
    <div className="flex h-full w-full p-[6px]">
      <div
        data-testid="pill"
        data-state={state}
        className="flex min-w-0 flex-1 items-center gap-[10px] rounded-full border border-border bg-card px-3 text-card-foreground select-none"
      >
        {content}
      </div>
    </div>
  );
}
