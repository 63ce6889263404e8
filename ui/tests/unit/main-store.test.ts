import { afterEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../src/lib/i18n";
import { createSignIn } from "../../src/main/signin";
import { setupBackendListeners } from "../../src/main/startup";
import { createAppStore, SETTINGS_LOAD_FAILED, type AppStore } from "../../src/main/store";

type Outcome = { value?: unknown; error?: string };

/** A bridge whose answers come from a table, or wait until the test settles them. */
function fakeBridge(table: Record<string, Outcome | "defer"> = {}) {
  const log: string[] = [];
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const waiting: Array<{ cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const invoke = <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    log.push(`call ${cmd}`);
    calls.push({ cmd, args });
    const a = table[cmd];
    if (a === "defer") return new Promise<T>((resolve, reject) => waiting.push({ cmd, resolve: resolve as (v: unknown) => void, reject }));
    if (a?.error !== undefined) return Promise.reject(a.error);
    return Promise.resolve((a?.value ?? null) as T);
  };
  const listen = (event: string, handler: (p: unknown) => void) => {
    log.push(`listen ${event}`);
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  };
  const settle = (cmd: string, outcome: Outcome) => {
    const i = waiting.findIndex((w) => w.cmd === cmd);
    if (i < 0) throw new Error(`no waiting ${cmd}`);
    const [w] = waiting.splice(i, 1);
    if (outcome.error !== undefined) w!.reject(outcome.error);
    else w!.resolve(outcome.value ?? null);
  };
  const emit = (event: string, payload: unknown = null) => handlers.get(event)?.forEach((h) => h(payload));
  return { log, calls, invoke, listen, settle, emit, waiting, table };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const quiet = { log: () => {}, error: () => {}, warn: () => {} };

function makeStore(bridge: ReturnType<typeof fakeBridge>) {
  const toastError = vi.fn();
  const applyTheme = vi.fn();
  const store = createAppStore({ invoke: bridge.invoke, toastError, applyTheme, initialTheme: "system", console: quiet });
  return { store, toastError, applyTheme };
}

const ACCOUNT = { name: "Ada", email: "ada@example.org", image: "https://example.org/a.png" };
const INFO = { name: "Ada L", email: "ada@example.org", image: "", planId: "pro", planName: "Pro", creditBalance: 42, monthlyQuota: 100 };

afterEach(() => setLanguage("en"));

describe("AppStore", () => {
  it("starts with the initial values", () => {
    const { store } = makeStore(fakeBridge());
    const s = store.getState();
    expect({
      state: s.state,
      isRecording: s.isRecording,
      transcriptionText: s.transcriptionText,
      hotkey: s.hotkey,
      user: s.user,
      creditBalance: s.creditBalance,
      creditInfo: s.creditInfo,
      planId: s.planId,
      planName: s.planName,
      usageStats: s.usageStats,
      vocabSyncTick: s.vocabSyncTick,
      wsStatus: s.wsStatus,
      theme: s.theme,
    }).toEqual({
      state: "idle",
      isRecording: false,
      transcriptionText: "",
      hotkey: "Ctrl+Shift+KeyV",
      user: null,
      creditBalance: null,
      creditInfo: null,
      planId: "free",
      planName: "Free",
      usageStats: { totalTranscriptions: 0, todayTranscriptions: 0, todayDay: 0, totalCharacters: 0, totalDurationSecs: 0 },
      vocabSyncTick: 0,
      wsStatus: "connecting",
      theme: "system",
    });
  });

  it.each([
    ["no account", { hotkey: "Alt+KeyQ" }, null],
    ["a name and a phone", { user_name: "Ada", user_phone: "+1 555" }, { name: "Ada", phone: "+1 555" }],
    ["a phone alone names the user", { user_phone: "+1 555", user_name: null }, { name: "+1 555", phone: "+1 555" }],
    ["a name and an image", { user_name: "Ada", user_image: "https://x/y.png" }, { name: "Ada", image: "https://x/y.png" }],
    ["empty texts count as none", { user_name: "", user_phone: "" }, null],
  ])("loadSettings: %s", async (_, settings, user) => {
    const { store } = makeStore(fakeBridge({ get_settings: { value: settings } }));
    await store.getState().loadSettings();
    expect(store.getState().user).toEqual(user);
    expect(store.getState().hotkey).toBe((settings as { hotkey?: string }).hotkey ?? "Ctrl+Shift+KeyV");
  });

  it("loadSettings refused: the fixed toast, the values kept", async () => {
    const { store, toastError } = makeStore(fakeBridge({ get_settings: { error: "disk gone" } }));
    store.setState({ hotkey: "Alt+KeyQ" });
    await store.getState().loadSettings();
    expect(toastError).toHaveBeenCalledWith(SETTINGS_LOAD_FAILED);
    expect(store.getState().hotkey).toBe("Alt+KeyQ");
  });

  it("loadUsageStats keeps the counters on a refusal", async () => {
    const bridge = fakeBridge({ get_usage: { value: { totalTranscriptions: 3, todayTranscriptions: 1, todayDay: 9, totalCharacters: 50, totalDurationSecs: 7 } } });
    const { store } = makeStore(bridge);
    await store.getState().loadUsageStats();
    expect(store.getState().usageStats.totalCharacters).toBe(50);
    bridge.table.get_usage = { error: "x" };
    await store.getState().loadUsageStats();
    expect(store.getState().usageStats.totalCharacters).toBe(50);
  });

  it("loadCredits stores balance and record; a refusal clears both", async () => {
    const bridge = fakeBridge({ get_user_credits: { value: { balance: 7.5, monthlyQuota: 10, usedThisMonth: 2.5 } } });
    const { store } = makeStore(bridge);
    await store.getState().loadCredits();
    expect(store.getState().creditBalance).toBe(7.5);
    expect(store.getState().creditInfo).toEqual({ balance: 7.5, monthlyQuota: 10, usedThisMonth: 2.5 });
    bridge.table.get_user_credits = { error: "offline" };
    await store.getState().loadCredits();
    expect(store.getState().creditBalance).toBeNull();
    expect(store.getState().creditInfo).toBeNull();
    // Loading keeps the balance in the page: nothing reaches the native credit state.
    expect(bridge.calls.map((c) => c.cmd)).not.toContain("update_credit_balance");
  });

  it("loadUserInfo fills user, credits and plan; a refusal changes nothing", async () => {
    const bridge = fakeBridge({ get_user_info: { value: INFO } });
    const { store } = makeStore(bridge);
    await store.getState().loadUserInfo();
    const s = store.getState();
    expect(s.user).toEqual({ name: "Ada L", phone: "ada@example.org" });
    expect(s.creditBalance).toBe(42);
    expect(s.creditInfo).toEqual({ balance: 42, monthlyQuota: 100, usedThisMonth: 0 });
    expect([s.planId, s.planName]).toEqual(["pro", "Pro"]);
    bridge.table.get_user_info = { error: "no token" };
    await store.getState().loadUserInfo();
    expect(store.getState().user).toEqual({ name: "Ada L", phone: "ada@example.org" });
    expect(bridge.calls.map((c) => c.cmd)).not.toContain("update_credit_balance");
  });

  it("setCreditBalance and setTheme reach the native side and the page", async () => {
    const bridge = fakeBridge({ update_credit_balance: { error: "ignored" } });
    const { store, applyTheme } = makeStore(bridge);
    store.getState().setCreditBalance(0);
    store.getState().setTheme("dark");
    await flush();
    expect(bridge.calls).toEqual([{ cmd: "update_credit_balance", args: { balance: 0 } }]);
    expect(store.getState().creditBalance).toBe(0);
    expect(applyTheme).toHaveBeenCalledWith("dark");
    expect(store.getState().theme).toBe("dark");
  });

  it("signs out: logout, then the account forgotten and null to the credit state", async () => {
    const bridge = fakeBridge({ logout_user: { error: "ignored" } });
    const { store } = makeStore(bridge);
    store.setState({ user: { name: "Ada" }, creditBalance: 5, creditInfo: { balance: 5, monthlyQuota: 0, usedThisMonth: 0 }, planId: "pro", planName: "Pro" });
    await store.getState().signOut();
    const s = store.getState();
    expect([s.user, s.creditBalance, s.creditInfo, s.planId, s.planName]).toEqual([null, null, null, "free", "Free"]);
    expect(bridge.calls).toEqual([
      { cmd: "logout_user", args: {} },
      { cmd: "update_credit_balance", args: { balance: null } },
    ]);
  });

  it.each(["get_user_info", "get_user_credits"])("drops a %s answer that arrives after a sign-out", async (cmd) => {
    const bridge = fakeBridge({ [cmd]: "defer" });
    const { store } = makeStore(bridge);
    store.setState({ user: { name: "Ada" } });
    const load = cmd === "get_user_info" ? store.getState().loadUserInfo() : store.getState().loadCredits();
    await store.getState().signOut();
    bridge.settle(cmd, cmd === "get_user_info" ? { value: INFO } : { value: { balance: 9, monthlyQuota: 9, usedThisMonth: 0 } });
    await load;
    expect(store.getState().user).toBeNull();
    expect(store.getState().creditBalance).toBeNull();
    expect(store.getState().planName).toBe("Free");
  });

  it("drops a refused credits answer after a sign-out too (a later balance stays)", async () => {
    const bridge = fakeBridge({ get_user_credits: "defer" });
    const { store } = makeStore(bridge);
    store.setState({ user: { name: "Ada" } });
    const load = store.getState().loadCredits();
    await store.getState().signOut();
    store.setState({ creditBalance: 0 });
    bridge.settle("get_user_credits", { error: "offline" });
    await load;
    expect(store.getState().creditBalance).toBe(0);
  });
});

describe("browser sign-in", () => {
  function setup(extra: Record<string, Outcome | "defer"> = {}) {
    const bridge = fakeBridge({ start_desktop_auth: "defer", get_user_info: { value: INFO }, fetch_vocabulary: { value: ["w"] }, ...extra });
    const { store } = makeStore(bridge);
    const signIn = createSignIn(store, bridge.invoke);
    return { bridge, store, signIn };
  }

  it("signs in with the answer, loads the account and the vocabulary, and closes the dialog", async () => {
    const { bridge, store, signIn } = setup({ get_user_info: "defer" });
    const done = signIn.start();
    expect(signIn.view.getState()).toEqual({ open: true, url: null, error: null });
    signIn.setUrl("https://svc/auth/desktop?port=1");
    expect(signIn.view.getState().url).toBe("https://svc/auth/desktop?port=1");
    bridge.settle("start_desktop_auth", { value: { name: "", email: "ada@example.org", image: "" } });
    await done;
    await flush();
    expect(signIn.view.getState().open).toBe(false);
    expect(store.getState().user).toEqual({ name: "ada@example.org", phone: "ada@example.org" });
    expect(store.getState().vocabSyncTick).toBe(1);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["start_desktop_auth", "get_user_info", "fetch_vocabulary"]);
  });

  it("a refused vocabulary fetch bumps nothing", async () => {
    const { bridge, store, signIn } = setup({ fetch_vocabulary: { error: "offline" } });
    const done = signIn.start();
    bridge.settle("start_desktop_auth", { value: ACCOUNT });
    await done;
    await flush();
    expect(store.getState().user).not.toBeNull();
    expect(store.getState().vocabSyncTick).toBe(0);
  });

  it.each([
    ["cancelled", { open: false, url: null, error: null }],
    ["Sign-in timed out", { open: true, url: "https://svc/x", error: "Sign-in timed out" }],
  ])("a refusal %j", async (text, view) => {
    const { bridge, store, signIn } = setup();
    const done = signIn.start();
    signIn.setUrl("https://svc/x");
    bridge.settle("start_desktop_auth", { error: text });
    await done;
    expect(signIn.view.getState()).toEqual(view);
    expect(store.getState().user).toBeNull();
  });

  it("cancel closes at once and asks the native side to stop; the late answer changes nothing", async () => {
    const { bridge, store, signIn } = setup();
    const done = signIn.start();
    signIn.cancel();
    expect(signIn.view.getState()).toEqual({ open: false, url: null, error: null });
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["start_desktop_auth", "cancel_desktop_auth"]);
    // The native side may still answer with a success that was on its way.
    bridge.settle("start_desktop_auth", { value: ACCOUNT });
    await done;
    expect(store.getState().user).toBeNull();
  });

  it("an earlier attempt's answer never changes the newer attempt's dialog", async () => {
    const { bridge, store, signIn } = setup();
    const first = signIn.start();
    signIn.cancel();
    const second = signIn.start();
    signIn.setUrl("https://svc/second");
    bridge.settle("start_desktop_auth", { error: "Sign-in timed out" });
    await first;
    expect(signIn.view.getState()).toEqual({ open: true, url: "https://svc/second", error: null });
    bridge.settle("start_desktop_auth", { value: ACCOUNT });
    await second;
    expect(store.getState().user).toMatchObject({ phone: "ada@example.org" });
  });

  it("an earlier attempt's success after a sign-out does not sign the page in", async () => {
    const { bridge, store, signIn } = setup();
    const first = signIn.start();
    signIn.cancel();
    const second = signIn.start();
    bridge.settle("start_desktop_auth", { value: ACCOUNT }); // the first attempt's late answer
    await first;
    expect(store.getState().user).toBeNull();
    expect(signIn.view.getState().open).toBe(true);
    bridge.settle("start_desktop_auth", { value: ACCOUNT });
    await second;
    await flush();
    expect(store.getState().user).not.toBeNull();
    await store.getState().signOut();
    expect(store.getState().user).toBeNull();
  });

  it("a sign-out while an answer is on its way keeps the page signed out", async () => {
    const { bridge, store, signIn } = setup();
    store.setState({ user: { name: "Old" } });
    const done = signIn.start();
    await store.getState().signOut();
    bridge.settle("start_desktop_auth", { value: ACCOUNT });
    await done;
    expect(store.getState().user).toBeNull();
  });
});

describe("start-up", () => {
  function start(table: Record<string, Outcome | "defer">) {
    const bridge = fakeBridge(table);
    const { store, toastError } = makeStore(bridge);
    const toast = { error: vi.fn(), warning: vi.fn() };
    let focus: () => void = () => {};
    const logs: unknown[][] = [];
    const done = setupBackendListeners(store, {
      invoke: bridge.invoke,
      listen: bridge.listen,
      onFocus: (fn) => {
        bridge.log.push("listen focus");
        focus = fn;
        return () => {};
      },
      watchScheme: () => {
        bridge.log.push("listen scheme");
        return () => {};
      },
      toast,
      console: {
        log: (...a: unknown[]) => {
          logs.push(a);
          bridge.log.push(`log ${String(a[0])}`);
        },
        error: (...a: unknown[]) => logs.push(["error", ...a]),
      },
    });
    return { bridge, store, toast, toastError, done, focus: () => focus(), logs };
  }

  it("loads, then subscribes in order, then asks for the connection status", async () => {
    const { bridge, done } = start({
      get_settings: { value: { user_name: "Ada" } },
      get_user_info: "defer",
      get_ws_status: { value: "connected" },
    });
    await done;
    expect(bridge.log).toEqual([
      "log Setting up backend event listeners...",
      "call get_settings",
      "call get_usage",
      "call get_user_info",
      "listen state_changed",
      "listen transcription_result",
      "listen error",
      "listen usage_updated",
      "listen credits_exhausted",
      "listen ws_status",
      "call get_ws_status",
      "listen focus",
      "listen scheme",
      "log Event listeners ready",
    ]);
  });

  it("signed out, no account is loaded; a refused status is ignored", async () => {
    const { bridge, store, done } = start({ get_ws_status: { error: "x" } });
    await done;
    await flush();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["get_settings", "get_usage", "get_ws_status"]);
    expect(store.getState().wsStatus).toBe("connecting");
  });

  it("goes on after a refused get_settings with the fixed toast", async () => {
    const { bridge, store, toastError, done } = start({ get_settings: { error: "broken" } });
    await done;
    expect(toastError).toHaveBeenCalledWith("Failed to load settings");
    expect(store.getState().user).toBeNull();
    expect(bridge.log.at(-1)).toBe("log Event listeners ready");
  });

  it("follows the engine's events", async () => {
    const { bridge, store, toast, done } = start({
      get_settings: { value: { user_name: "Ada" } },
      get_user_credits: { value: { balance: 3, monthlyQuota: 5, usedThisMonth: 2 } },
    });
    await done;
    bridge.emit("state_changed", "recording");
    expect([store.getState().state, store.getState().isRecording]).toEqual(["recording", true]);
    bridge.emit("state_changed", "transcribing");
    expect([store.getState().state, store.getState().isRecording]).toEqual(["transcribing", false]);
    bridge.emit("transcription_result", "hello");
    expect(store.getState().transcriptionText).toBe("hello");
    bridge.emit("error", "<b>Transcription failed: x</b>");
    expect(toast.error).toHaveBeenCalledWith("<b>Transcription failed: x</b>");
    bridge.emit("ws_status", "failed");
    expect(store.getState().wsStatus).toBe("failed");
    bridge.emit("ws_status", "bogus");
    expect(store.getState().wsStatus).toBe("failed");
    const before = bridge.calls.length;
    bridge.emit("usage_updated");
    await flush();
    expect(bridge.calls.slice(before).map((c) => c.cmd)).toEqual(["get_usage", "get_user_credits"]);
    expect(store.getState().creditInfo).toEqual({ balance: 3, monthlyQuota: 5, usedThisMonth: 2 });
    bridge.emit("credits_exhausted");
    expect(store.getState().creditBalance).toBe(0);
    expect(store.getState().creditInfo).toEqual({ balance: 0, monthlyQuota: 5, usedThisMonth: 2 });
    expect(toast.warning).toHaveBeenCalledWith(expect.stringMatching(/^No credits — top up at /));
    expect(bridge.calls.at(-1)).toEqual({ cmd: "update_credit_balance", args: { balance: 0 } });
  });

  it("credits_exhausted while signed out: balance 0, no record, the warning in the current language", async () => {
    const { bridge, store, toast, done } = start({});
    await done;
    setLanguage("zh");
    bridge.emit("credits_exhausted");
    expect(store.getState().creditBalance).toBe(0);
    expect(store.getState().creditInfo).toBeNull();
    expect(toast.warning).toHaveBeenCalledWith(expect.stringMatching(/^额度不足 — 请前往 /));
  });

  it("usage_updated while signed out loads only the usage", async () => {
    const { bridge, done } = start({});
    await done;
    const before = bridge.calls.length;
    bridge.emit("usage_updated");
    await flush();
    expect(bridge.calls.slice(before).map((c) => c.cmd)).toEqual(["get_usage"]);
  });

  it("a focus gain asks for the status, and for the account when signed in", async () => {
    const signedOut = start({});
    await signedOut.done;
    let before = signedOut.bridge.calls.length;
    signedOut.focus();
    expect(signedOut.bridge.calls.slice(before).map((c) => c.cmd)).toEqual(["get_ws_status"]);

    const signedIn = start({ get_settings: { value: { user_phone: "+1" } } });
    await signedIn.done;
    before = signedIn.bridge.calls.length;
    signedIn.focus();
    expect(signedIn.bridge.calls.slice(before).map((c) => c.cmd)).toEqual(["get_ws_status", "get_user_info"]);
  });

  it("logs a failed subscription and still finishes", async () => {
    const bridge = fakeBridge({});
    const { store } = makeStore(bridge);
    const errors: unknown[][] = [];
    await setupBackendListeners(store as AppStore, {
      invoke: bridge.invoke,
      listen: (event) => {
        if (event === "error") throw new Error("no events");
        return () => {};
      },
      onFocus: () => () => {},
      watchScheme: () => () => {},
      toast: { error: () => {}, warning: () => {} },
      console: { log: () => {}, error: (...a: unknown[]) => errors.push(a) },
    });
    expect(errors[0]?.[0]).toBe("Failed to set up event listeners:");
  });
});
