// Platform facilities the main window may use: start at login, the updater and the process restart.
import { invoke } from "./bridge";

export const autostart = {
  isEnabled: () => invoke<unknown>("plugin:autostart|is_enabled"),
  enable: () => invoke("plugin:autostart|enable"),
  disable: () => invoke("plugin:autostart|disable"),
};

/** An offered update as the updater's check describes it (its resource id names it to the updater). */
export interface OfferedUpdate {
  rid?: number;
  version?: string;
  [key: string]: unknown;
}

/** The offered update in a check's answer; null when none is offered. */
export function offeredUpdate(answer: unknown): OfferedUpdate | null {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return null;
  const a = answer as OfferedUpdate & { available?: unknown };
  return a.available === false ? null : a;
}

export const updater = {
  check: async () => offeredUpdate(await invoke("plugin:updater|check")),
  downloadAndInstall: (update: OfferedUpdate) =>
    invoke("plugin:updater|download_and_install", update.rid !== undefined ? { rid: update.rid } : {}),
};

export const restartProcess = () => invoke("plugin:process|restart");
