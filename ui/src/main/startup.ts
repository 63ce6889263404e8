// Start-up of the main page: the user's data first, then every engine event, all before the first draw.
import type { EventHandler, Unlisten } from "../lib/bridge";
import { t } from "../lib/i18n";
import { WS_STATUSES, type AppStore, type WsStatus } from "./store";

export interface StartupDeps {
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, handler: EventHandler) => Unlisten | Promise<Unlisten>;
  /** Calls back each time the window gains the focus. */
  onFocus: (fn: () => void) => Unlisten;
  /** Follows the system colour scheme while the theme is "system". */
  watchScheme: () => Unlisten;
  toast: { error: (text: string) => void; warning: (text: string) => void };
  console?: Pick<Console, "log" | "error">;
}

const isWsStatus = (v: unknown): v is WsStatus => WS_STATUSES.includes(v as WsStatus);

/** The event as the engine sent it, for a toast: texts as they came, anything else as JSON. */
export function payloadText(payload: unknown): string {
  return typeof payload === "string" ? payload : JSON.stringify(payload);
}

/** Loads the store and subscribes to the engine's events, in this order. Never rejects. */
export async function setupBackendListeners(app: AppStore, deps: StartupDeps): Promise<void> {
  const log = deps.console ?? console;
  const s = () => app.getState();
  const refreshWsStatus = () => {
    deps
      .invoke("get_ws_status")
      .then((status) => {
        if (isWsStatus(status)) s().setWsStatus(status);
      })
      .catch(() => {});
  };

  log.log("Setting up backend event listeners...");
  try {
    await s().loadSettings();
    await s().loadUsageStats();
    if (s().user) void s().loadUserInfo();

    const events: Array<[string, EventHandler]> = [
      [
        "state_changed",
        (payload) => {
          const state = payloadText(payload);
          s().setState(state);
          s().setRecording(state === "recording");
          log.log("State changed:", payload);
        },
      ],
      [
        "transcription_result",
        (payload) => {
          s().setTranscriptionText(payloadText(payload));
          log.log("Transcription result:", payload);
        },
      ],
      [
        "error",
        (payload) => {
          log.error("Backend error:", payload);
          deps.toast.error(payloadText(payload));
        },
      ],
      [
        "usage_updated",
        () => {
          void s().loadUsageStats();
          if (s().user) void s().loadCredits();
        },
      ],
      [
        "credits_exhausted",
        () => {
          s().setCreditBalance(0);
          const info = s().creditInfo;
          if (info) s().setCreditInfo({ ...info, balance: 0 });
          deps.toast.warning(t("recording.noCredits"));
        },
      ],
      [
        "ws_status",
        (payload) => {
          if (isWsStatus(payload)) s().setWsStatus(payload);
        },
      ],
    ];
    for (const [event, handler] of events) await deps.listen(event, handler);

    refreshWsStatus();
    deps.onFocus(() => {
      refreshWsStatus();
      if (s().user) void s().loadUserInfo();
    });
    deps.watchScheme();
    log.log("Event listeners ready");
  } catch (err) {
    log.error("Failed to set up event listeners:", err);
  }
}
