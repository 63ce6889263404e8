import { IconMinus, IconX } from "@tabler/icons-react";
import { AnimatePresence, m } from "motion/react";
import { cn } from "../lib/cn";
import { useT } from "../lib/i18n";
import { appWindow, DRAG_REGION_ATTRIBUTE } from "../lib/window";
import { markWindowHidden } from "./presence";
import { useApp, type WsStatus } from "./store";

const drag = { [DRAG_REGION_ATTRIBUTE]: "" };

function WindowButton({ label, onClick, children }: { label: string; onClick: () => void; children: React.ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onClick}
      className="flex h-7 w-7 cursor-default items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground"
    >
      {children}
    </button>
  );
}

/** The connection pill, shown while the service connection is not ready. */
export function ConnectionPill({ status }: { status: WsStatus }) {
  const { t } = useT();
  const failed = status === "failed";
  return (
    <div className="pointer-events-none absolute inset-0 flex items-center justify-center">
      <AnimatePresence>
        {status !== "connected" && (
          <m.div
            key="pill"
            data-testid="ws-pill"
            data-status={status}
            initial={{ opacity: 0, scale: 0.9 }}
            animate={{ opacity: 1, scale: 1 }}
            exit={{ opacity: 0, scale: 0.9 }}
            transition={{ duration: 0.2 }}
            className={cn(
              "pointer-events-none flex items-center gap-1.5 rounded-full px-2.5 py-0.5 text-[11px] font-medium",
              failed
                ? "bg-red-500/10 text-red-700 dark:text-red-400"
                : "bg-yellow-500/10 text-yellow-800 dark:text-yellow-400",
            )}
          >
            <span
              aria-hidden
              className={cn("h-1.5 w-1.5 rounded-full", failed ? "bg-red-500" : "animate-pulse bg-yellow-500")}
            />
            {t(`home.mic.ws.${status}`)}
          </m.div>
        )}
      </AnimatePresence>
    </div>
  );
}

/** The title bar: a drag region with the connection pill and the window buttons. */
export function TitleBar() {
  const { t } = useT();
  const status = useApp((s) => s.wsStatus);
  return (
    <header {...drag} className="relative flex h-12 shrink-0 items-center justify-end gap-1 px-2">
      <ConnectionPill status={status} />
      <WindowButton
        label={t("common.minimize")}
        onClick={() => {
          appWindow.minimize().then(markWindowHidden, () => {});
        }}
      >
        <IconMinus size={13} aria-hidden />
      </WindowButton>
      <WindowButton
        label={t("common.close")}
        onClick={() => {
          appWindow.hide().then(markWindowHidden, () => {});
        }}
      >
        <IconX size={13} aria-hidden />
      </WindowButton>
    </header>
  );
}
