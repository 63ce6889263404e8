import { IconAlertTriangle, IconCircleCheck, IconCircleX, IconInfoCircle, IconX } from "@tabler/icons-react";
import { useEffect, useSyncExternalStore } from "react";
import { create } from "zustand";
import { cn } from "../../lib/cn";
import { useT } from "../../lib/i18n";
import { isDark, subscribeSystemScheme, systemPrefersDark, type Theme } from "../../lib/theme";
import { KEEP_LIVE_ATTRIBUTE } from "./layers";

export type ToastKind = "error" | "success" | "warning" | "plain";

export interface ToastItem {
  id: number;
  kind: ToastKind;
  text: string;
}

const DISPLAY_MS: Record<ToastKind, number> = { error: 6000, warning: 5000, success: 3000, plain: 3000 };
const MAX_TOASTS = 5;

interface ToastState {
  toasts: ToastItem[];
  push: (kind: ToastKind, text: string) => number;
  dismiss: (id: number) => void;
}

let nextId = 1;

export const useToastStore = create<ToastState>()((set) => ({
  toasts: [],
  push: (kind, text) => {
    const id = nextId++;
    set((s) => ({ toasts: [...s.toasts, { id, kind, text }].slice(-MAX_TOASTS) }));
    return id;
  },
  dismiss: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
}));

/** Shows a plain toast; `toast.error`, `toast.success` and `toast.warning` for the other kinds. */
export const toast = Object.assign((text: string) => useToastStore.getState().push("plain", text), {
  error: (text: string) => useToastStore.getState().push("error", text),
  success: (text: string) => useToastStore.getState().push("success", text),
  warning: (text: string) => useToastStore.getState().push("warning", text),
  dismiss: (id: number) => useToastStore.getState().dismiss(id),
});

const KIND_ICON = {
  error: <IconCircleX size={16} className="text-destructive" aria-hidden />,
  success: <IconCircleCheck size={16} className="text-success" aria-hidden />,
  warning: <IconAlertTriangle size={16} className="text-warning" aria-hidden />,
  plain: <IconInfoCircle size={16} className="text-muted-foreground" aria-hidden />,
} satisfies Record<ToastKind, unknown>;

function ToastView({ item }: { item: ToastItem }) {
  const { t } = useT();
  const dismiss = useToastStore((s) => s.dismiss);
  useEffect(() => {
    const timer = setTimeout(() => dismiss(item.id), DISPLAY_MS[item.kind]);
    return () => clearTimeout(timer);
  }, [item.id, item.kind, dismiss]);
  return (
    <div
      role={item.kind === "error" ? "alert" : "status"}
      data-kind={item.kind}
      className={cn(
        "qm-toast pointer-events-auto flex max-w-[28rem] min-w-[16rem] items-start gap-2 rounded-xl border px-3 py-2.5",
        "bg-popover text-[13px] text-popover-foreground shadow-lg",
      )}
    >
      <span className="mt-px">{KIND_ICON[item.kind]}</span>
      <span className="min-w-0 flex-1 break-words whitespace-pre-wrap">{item.text}</span>
      <button
        type="button"
        aria-label={t("common.close")}
        className="-mr-1 rounded p-0.5 text-muted-foreground hover:bg-accent hover:text-foreground"
        onClick={() => dismiss(item.id)}
      >
        <IconX size={13} aria-hidden />
      </button>
    </div>
  );
}

/** The toast area: bottom centre, 16 px from the edge, 8 px apart, in the given theme choice. */
export function ToastHost({ theme }: { theme: Theme }) {
  const toasts = useToastStore((s) => s.toasts);
  const systemDark = useSyncExternalStore(subscribeSystemScheme, systemPrefersDark, () => false);
  const dark = isDark(theme, systemDark);
  return (
    <div
      aria-live="polite"
      {...{ [KEEP_LIVE_ATTRIBUTE]: "" }}
      className={cn(
        "pointer-events-none fixed inset-x-0 bottom-4 z-[100] flex flex-col items-center gap-2 px-4",
        dark ? "dark" : "qm-light",
      )}
    >
      {toasts.map((item) => (
        <ToastView key={item.id} item={item} />
      ))}
    </div>
  );
}
