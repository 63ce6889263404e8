import {
  IconCalendar,
  IconChartBar,
  IconChevronDown,
  IconCoin,
  IconKeyboard,
  IconLetterCase,
  IconMicrophone,
  IconStopwatch,
  type Icon,
} from "@tabler/icons-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { focusIfLost, onModalOpen, useFocusThroughBusy } from "../../components/ui/layers";
import { ChoiceMenu } from "../../components/ui/menu";
import { toast } from "../../components/ui/toast";
import { errorText, invoke, listen } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { useT } from "../../lib/i18n";
import { creditsView, formatCount, formatDuration, formatHotkey, micLevel } from "../format";
import { captureKey, IDLE, startCapture, type CaptureState } from "../hotkey-capture";
import { KeyCaps } from "../KeyCaps";
import { LevelMeter } from "../LevelMeter";
import { createLevel } from "../meter";
import { useWindowShown } from "../presence";
import { useApp } from "../store";

const CARD = "flat-card px-4 py-3.5";

// The accent is a shade too light under small light text: Apply darkens it in light theme, more on hover.
const APPLY =
  "bg-[color-mix(in_srgb,hsl(var(--primary))_88%,black)]! hover:bg-[color-mix(in_srgb,hsl(var(--primary))_80%,black)]! " +
  "dark:bg-primary! dark:hover:bg-primary/90!";

function StatCard({ label, value, icon: StatIcon, testId }: { label: string; value: string; icon: Icon; testId: string }) {
  return (
    <div className={cn(CARD, "relative overflow-hidden")} data-testid={testId}>
      <StatIcon
        size={48}
        stroke={1.5}
        aria-hidden
        className="pointer-events-none absolute top-2 right-2 text-primary/15 dark:text-primary/8"
      />
      <div className="relative">
        <div className="text-[11px] text-muted-foreground">{label}</div>
        <div className="text-2xl font-semibold tabular-nums" data-testid={`${testId}-value`}>
          {value}
        </div>
      </div>
    </div>
  );
}

function HotkeyCard() {
  const { t } = useT();
  const hotkey = useApp((s) => s.hotkey);
  const setHotkey = useApp((s) => s.setHotkey);
  const [capture, setCapture] = useState<CaptureState>(IDLE);
  const [applying, setApplying] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  const changeButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const applyButton = useRef<HTMLButtonElement>(null);
  const phase = capture.capturing ? "capturing" : capture.pending !== null ? "pending" : "idle";
  const lastPhase = useRef(phase);

  // The focus follows the buttons that come and go: Cancel while capturing, Apply once a combination
  // waits, Change afterwards.
  useLayoutEffect(() => {
    if (lastPhase.current === phase) return;
    lastPhase.current = phase;
    const next = { capturing: cancelButton, pending: applyButton, idle: changeButton }[phase];
    focusIfLost(next.current, card.current);
  }, [phase]);
  useFocusThroughBusy(applyButton, applying);

  useEffect(() => {
    if (!capture.capturing) return;
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      setCapture((c) => captureKey(c, e));
    };
    window.addEventListener("keydown", onKeyDown, { capture: true });
    // A dialog opened meanwhile (with the mouse) gets the keys: the capture ends as Cancel ends it.
    const offModal = onModalOpen(() => setCapture(IDLE));
    return () => {
      window.removeEventListener("keydown", onKeyDown, { capture: true });
      offModal();
    };
  }, [capture.capturing]);

  const apply = async () => {
    const pending = capture.pending;
    if (pending === null || applying) return;
    setApplying(true);
    try {
      await invoke("set_hotkey", { hotkey: pending });
      setHotkey(pending);
      setCapture(IDLE);
      toast.success(t("settings.hotkey.saved"));
    } catch (reason) {
      toast.error(errorText(reason));
    } finally {
      setApplying(false);
    }
  };

  let caps;
  if (capture.capturing) {
    caps = (
      <span className="flex animate-pulse items-center gap-2 text-primary" data-testid="hotkey-capturing">
        <IconKeyboard size={13} aria-hidden />
        {capture.caps.length > 0 ? (
          <KeyCaps caps={capture.caps} />
        ) : (
          <span className="text-[12px]">{t("settings.hotkey.pressCombo")}</span>
        )}
      </span>
    );
  } else {
    caps = <KeyCaps caps={capture.pending !== null ? capture.caps : formatHotkey(hotkey)} />;
  }

  return (
    <div ref={card} className={cn(CARD, "flex items-center gap-4")} data-testid="hotkey-card">
      <div className="min-w-0 flex-1">
        <div className="text-[13px] font-medium">{t("home.hotkey.title")}</div>
        <div className="text-[11px] text-muted-foreground">{t("home.hotkey.hint")}</div>
      </div>
      <div className="flex min-w-0 items-center gap-3">
        {caps}
        <div className="flex shrink-0 items-center gap-1">
          {!capture.capturing && capture.pending === null && (
            <Button ref={changeButton} variant="outline" size="sm" onClick={() => setCapture(startCapture())}>
              {t("common.change")}
            </Button>
          )}
          {(capture.capturing || capture.pending !== null) && (
            <Button ref={cancelButton} variant="ghost" size="sm" onClick={() => setCapture(IDLE)}>
              {t("common.cancel")}
            </Button>
          )}
          {!capture.capturing && capture.pending !== null && (
            <Button ref={applyButton} size="sm" disabled={applying} onClick={() => void apply()} className={APPLY}>
              {t("common.apply")}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}

const stringList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

function MicrophoneCard() {
  const { t } = useT();
  const shown = useWindowShown();
  const [devices, setDevices] = useState<string[]>([]);
  const [current, setCurrent] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [level] = useState(createLevel);
  const button = useRef<HTMLButtonElement>(null);
  useFocusThroughBusy(button, busy);

  useEffect(() => {
    let live = true;
    invoke("list_audio_devices")
      .then((list) => live && setDevices(stringList(list)))
      .catch(() => {});
    invoke("get_audio_device")
      .then((name) => live && setCurrent(typeof name === "string" ? name : null))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  // The level monitor holds the microphone open: it runs only while the window is on screen.
  useEffect(() => {
    if (!shown) return;
    const start = () => invoke("start_mic_monitor").catch(() => {});
    void start();
    const unReady = listen("ready", () => void start());
    const unLevel = listen("mic_level", (payload) => level.set(micLevel(payload)));
    return () => {
      unReady();
      unLevel();
      invoke("stop_mic_monitor").catch(() => {});
      level.set(0);
    };
  }, [shown, level]);

  const choose = async (device: string | null) => {
    if (busy) return;
    setBusy(true);
    try {
      await invoke("set_audio_device", { device });
      setCurrent(device);
    } catch (reason) {
      toast.error(errorText(reason));
    } finally {
      setBusy(false);
    }
  };

  const choices = [{ value: null as string | null, label: t("home.mic.default") }, ...devices.map((d) => ({ value: d as string | null, label: d }))];

  return (
    <div className={cn(CARD, "flex min-w-0 flex-col gap-3")} data-testid="mic-card">
      <div className="flex items-center gap-2 text-[13px] font-medium">
        <IconMicrophone size={15} className="text-muted-foreground" aria-hidden />
        {t("home.mic.title")}
      </div>
      <LevelMeter level={level} />
      <ChoiceMenu
        portal
        choices={choices}
        value={current}
        onChoose={(v) => void choose(v)}
        trigger={(props) => (
          <Button
            ref={button}
            variant="ghost"
            {...props}
            disabled={busy}
            data-testid="mic-button"
            title={current ?? t("home.mic.default")}
            className="h-8 w-full justify-between bg-muted/40 px-2.5 text-[13px] font-normal hover:bg-muted/60"
          >
            <span className="min-w-0 flex-1 truncate text-left">{current ?? t("home.mic.default")}</span>
            <IconChevronDown size={13} aria-hidden />
          </Button>
        )}
      />
    </div>
  );
}

function CreditsCard() {
  const { t } = useT();
  const user = useApp((s) => s.user);
  const info = useApp((s) => s.creditInfo);

  let body;
  if (!user) {
    body = <p className="text-[11px] text-muted-foreground">{t("quota.signInPrompt")}</p>;
  } else if (!info) {
    body = <div className="text-2xl font-semibold text-foreground/30">—</div>;
  } else {
    const view = creditsView(info);
    body = (
      <div className="flex flex-col gap-2">
        <div className="text-2xl font-semibold tabular-nums" data-testid="credits-figure">
          {view.figure}
        </div>
        <div className="h-1 w-full overflow-hidden rounded-full bg-muted">
          <div
            data-testid="credits-bar"
            className="h-full rounded-full bg-primary transition-[width] duration-500 ease-out"
            style={{ width: `${view.fraction * 100}%` }}
          />
        </div>
        <div className="text-[10px] text-muted-foreground tabular-nums" data-testid="credits-line">
          {view.figure} / {view.total}
        </div>
      </div>
    );
  }
  return (
    <div className={cn(CARD, "flex min-w-0 flex-col gap-3")} data-testid="credits-card">
      <div className="flex items-center gap-2 text-[13px] font-medium">
        <IconCoin size={15} className="text-muted-foreground" aria-hidden />
        {t("quota.balance")}
      </div>
      {body}
    </div>
  );
}

export function HomePage() {
  const { t } = useT();
  const usage = useApp((s) => s.usageStats);
  return (
    <div className="page-content flex flex-col gap-5" data-testid="home-page">
      <div className="grid grid-cols-2 gap-3">
        <StatCard testId="stat-today" label={t("home.stats.todaySessions")} value={String(Math.trunc(usage.todayTranscriptions))} icon={IconCalendar} />
        <StatCard testId="stat-total" label={t("home.stats.totalSessions")} value={String(Math.trunc(usage.totalTranscriptions))} icon={IconChartBar} />
        <StatCard testId="stat-chars" label={t("home.stats.characters")} value={formatCount(usage.totalCharacters)} icon={IconLetterCase} />
        <StatCard testId="stat-time" label={t("home.stats.recTime")} value={formatDuration(usage.totalDurationSecs)} icon={IconStopwatch} />
      </div>
      <HotkeyCard />
      <div className="grid grid-cols-2 gap-3">
        <MicrophoneCard />
        <CreditsCard />
      </div>
    </div>
  );
}
