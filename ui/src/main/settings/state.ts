// What the settings dialog remembers while the main page lives: it survives closing and reopening.
import { createStore } from "zustand/vanilla";

export interface SettingsSnapshot {
  stt_engine: string;
  history_retention: string;
  post_process: boolean;
  translate_to: string | null;
}

export const DEFAULT_SNAPSHOT: SettingsSnapshot = {
  stt_engine: "doubao",
  history_retention: "7d",
  post_process: false,
  translate_to: null,
};

export interface SettingsState {
  autostart: boolean;
  version: string;
  updateStatus: "idle" | "checking";
  snapshot: SettingsSnapshot;
}

export const initialSettingsState = (): SettingsState => ({
  autostart: false,
  version: "",
  updateStatus: "idle",
  snapshot: { ...DEFAULT_SNAPSHOT },
});

/** The snapshot in a "get_settings" answer; a key that is null or missing keeps its initial value. */
export function snapshotFrom(settings: unknown): SettingsSnapshot {
  const s = settings !== null && typeof settings === "object" ? (settings as Record<string, unknown>) : {};
  return {
    stt_engine: typeof s.stt_engine === "string" ? s.stt_engine : DEFAULT_SNAPSHOT.stt_engine,
    history_retention:
      typeof s.history_retention === "string" ? s.history_retention : DEFAULT_SNAPSHOT.history_retention,
    post_process: typeof s.post_process === "boolean" ? s.post_process : DEFAULT_SNAPSHOT.post_process,
    translate_to: typeof s.translate_to === "string" ? s.translate_to : DEFAULT_SNAPSHOT.translate_to,
  };
}

export const settingsState = createStore<SettingsState>()(initialSettingsState);
