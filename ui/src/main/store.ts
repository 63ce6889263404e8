// The main window's one store: what the engine, the settings and the account have told the page.
import { createContext, useContext } from "react";
import { useStore } from "zustand";
import { createStore, type StoreApi } from "zustand/vanilla";
import type { Theme } from "../lib/theme";
import type { CreditRecord } from "./format";

export type WsStatus = "connecting" | "connected" | "failed";
export const WS_STATUSES: readonly WsStatus[] = ["connecting", "connected", "failed"];

export interface AccountUser {
  name: string;
  /** A phone number or an e-mail address. */
  phone?: string;
  /** The avatar's address. */
  image?: string;
}

export interface UsageStats {
  totalTranscriptions: number;
  todayTranscriptions: number;
  todayDay: number;
  totalCharacters: number;
  totalDurationSecs: number;
}

export const EMPTY_USAGE: UsageStats = {
  totalTranscriptions: 0,
  todayTranscriptions: 0,
  todayDay: 0,
  totalCharacters: 0,
  totalDurationSecs: 0,
};

export const DEFAULT_HOTKEY = "Ctrl+Shift+KeyV";
export const SETTINGS_LOAD_FAILED = "Failed to load settings";

export interface AppFields {
  state: string;
  isRecording: boolean;
  transcriptionText: string;
  hotkey: string;
  user: AccountUser | null;
  creditBalance: number | null;
  creditInfo: CreditRecord | null;
  planId: string;
  planName: string;
  usageStats: UsageStats;
  vocabSyncTick: number;
  wsStatus: WsStatus;
  theme: Theme;
}

export interface AppActions {
  setState: (state: string) => void;
  setRecording: (recording: boolean) => void;
  setTranscriptionText: (text: string) => void;
  setHotkey: (hotkey: string) => void;
  setUser: (user: AccountUser | null) => void;
  setWsStatus: (status: WsStatus) => void;
  setCreditInfo: (info: CreditRecord | null) => void;
  bumpVocabSyncTick: () => void;
  setTheme: (theme: Theme) => void;
  setCreditBalance: (balance: number | null) => void;
  loadSettings: () => Promise<void>;
  loadUsageStats: () => Promise<void>;
  loadCredits: () => Promise<void>;
  loadUserInfo: () => Promise<void>;
  /** Signs the page in with the answer of a browser sign-in. */
  signInWith: (answer: unknown) => void;
  /** Forgets the sign-in here and on the native side. */
  signOut: () => Promise<void>;
  /** Changes at every sign-out: an answer asked for under another value belongs to an earlier session. */
  accountEpoch: () => number;
}

export type AppState = AppFields & AppActions;
export type AppStore = StoreApi<AppState>;

export interface AppDeps {
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  toastError: (text: string) => void;
  applyTheme: (theme: Theme) => void;
  initialTheme: Theme;
  console?: Pick<Console, "log" | "error" | "warn">;
}

const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const nonEmpty = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const numOrNull = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const record = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

/** An account record without the keys whose value is absent. */
function accountUser(name: string, phone: string | undefined, image: string | undefined): AccountUser {
  const user: AccountUser = { name };
  if (phone !== undefined) user.phone = phone;
  if (image !== undefined) user.image = image;
  return user;
}

/** The signed-in user that "get_settings" describes, or null. */
export function userFromSettings(settings: unknown): AccountUser | null {
  const s = record(settings);
  const name = text(s.user_name);
  const phone = text(s.user_phone);
  if (!nonEmpty(name) && !nonEmpty(phone)) return null;
  return accountUser(name ?? phone ?? "", phone, text(s.user_image));
}

function usageFrom(answer: unknown): UsageStats {
  const a = record(answer);
  return {
    totalTranscriptions: num(a.totalTranscriptions),
    todayTranscriptions: num(a.todayTranscriptions),
    todayDay: num(a.todayDay),
    totalCharacters: num(a.totalCharacters),
    totalDurationSecs: num(a.totalDurationSecs),
  };
}

export function createAppStore(deps: AppDeps): AppStore {
  const log = deps.console ?? console;
  // Bumped when a sign-out begins and when it ends; account answers from another epoch are dropped.
  let epoch = 0;

  return createStore<AppState>()((set, get) => {
    /** Runs an account call whose answer counts only while no sign-out came in between. */
    const accountCall = async <T>(cmd: string, apply: (answer: T) => void, refused: () => void) => {
      const asked = epoch;
      let answer: T;
      try {
        answer = await deps.invoke<T>(cmd);
      } catch {
        if (asked === epoch) refused();
        return;
      }
      if (asked === epoch) apply(answer);
    };

    return {
      state: "idle",
      isRecording: false,
      transcriptionText: "",
      hotkey: DEFAULT_HOTKEY,
      user: null,
      creditBalance: null,
      creditInfo: null,
      planId: "free",
      planName: "Free",
      usageStats: { ...EMPTY_USAGE },
      vocabSyncTick: 0,
      wsStatus: "connecting",
      theme: deps.initialTheme,

      setState: (state) => set({ state }),
      setRecording: (isRecording) => set({ isRecording }),
      setTranscriptionText: (transcriptionText) => set({ transcriptionText }),
      setHotkey: (hotkey) => set({ hotkey }),
      setUser: (user) => set({ user }),
      setWsStatus: (wsStatus) => set({ wsStatus }),
      setCreditInfo: (creditInfo) => set({ creditInfo }),
      bumpVocabSyncTick: () => set((s) => ({ vocabSyncTick: s.vocabSyncTick + 1 })),
      setTheme: (theme) => {
        deps.applyTheme(theme);
        set({ theme });
      },
      setCreditBalance: (creditBalance) => {
        set({ creditBalance });
        deps.invoke("update_credit_balance", { balance: creditBalance }).catch(() => {});
      },

      loadSettings: async () => {
        let settings: unknown;
        try {
          settings = await deps.invoke("get_settings");
        } catch (err) {
          log.error("Failed to load settings:", err);
          deps.toastError(SETTINGS_LOAD_FAILED);
          return;
        }
        const s = record(settings);
        set({ hotkey: text(s.hotkey) ?? get().hotkey, user: userFromSettings(s) });
      },

      loadUsageStats: async () => {
        try {
          set({ usageStats: usageFrom(await deps.invoke("get_usage")) });
        } catch (err) {
          log.error("Failed to load usage stats:", err);
        }
      },

      loadCredits: () =>
        accountCall<unknown>(
          "get_user_credits",
          (answer) => {
            const a = record(answer);
            const balance = numOrNull(a.balance);
            set({
              creditBalance: balance,
              creditInfo:
                balance === null
                  ? null
                  : { balance, monthlyQuota: num(a.monthlyQuota), usedThisMonth: num(a.usedThisMonth) },
            });
          },
          () => set({ creditBalance: null, creditInfo: null }),
        ),

      loadUserInfo: () =>
        accountCall<unknown>(
          "get_user_info",
          (answer) => {
            const a = record(answer);
            const balance = numOrNull(a.creditBalance);
            const email = nonEmpty(a.email);
            set({
              // As at sign-in: the e-mail address names a user without a name.
              user: accountUser(nonEmpty(a.name) ?? email ?? "", email, nonEmpty(a.image)),
              creditBalance: balance,
              creditInfo: balance === null ? null : { balance, monthlyQuota: num(a.monthlyQuota), usedThisMonth: 0 },
              planId: text(a.planId) ?? get().planId,
              planName: text(a.planName) ?? get().planName,
            });
          },
          () => {},
        ),

      signInWith: (answer) => {
        const a = record(answer);
        const email = text(a.email);
        set({ user: accountUser(nonEmpty(a.name) ?? email ?? "", email, nonEmpty(a.image)) });
        void get().loadUserInfo();
        const asked = epoch;
        deps
          .invoke("fetch_vocabulary")
          .then(() => {
            if (asked === epoch) get().bumpVocabSyncTick();
          })
          .catch(() => {});
      },

      signOut: async () => {
        epoch++;
        try {
          await deps.invoke("logout_user");
        } catch {
          // Signed out here all the same.
        }
        epoch++;
        set({ user: null });
        get().setCreditBalance(null);
        set({ creditInfo: null, planId: "free", planName: "Free" });
      },

      accountEpoch: () => epoch,
    };
  });
}

export const AppStoreContext = createContext<AppStore | null>(null);

/** Reads the main window's store through a selector. */
export function useApp<T>(selector: (s: AppState) => T): T {
  const store = useContext(AppStoreContext);
  if (!store) throw new Error("useApp outside AppStoreContext");
  return useStore(store, selector);
}

export function useAppStore(): AppStore {
  const store = useContext(AppStoreContext);
  if (!store) throw new Error("useAppStore outside AppStoreContext");
  return store;
}
