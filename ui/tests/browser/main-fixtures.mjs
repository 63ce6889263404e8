// Answers of the fake bridge for the main window: a signed-out first start and a signed-in user with data.
import { dispatch, until } from "./harness.mjs";

export const VIEWPORT = { width: 880, height: 640 };

export const SETTINGS = {
  hotkey: "Ctrl+Shift+KeyV",
  prompt_words: [],
  audio_device: null,
  stt_engine: "doubao",
  history_retention: "7d",
  desktop_token: null,
  user_name: null,
  user_phone: null,
  user_image: null,
  post_process: false,
  translate_to: null,
};

export const USAGE = {
  totalTranscriptions: 1234,
  todayTranscriptions: 12,
  todayDay: 20513,
  totalCharacters: 45678,
  totalDurationSecs: 3725,
};

export const USER_INFO = {
  name: "Ada Lovelace",
  email: "ada@example.org",
  image: "",
  planId: "pro",
  planName: "Pro",
  creditBalance: 1234.7,
  monthlyQuota: 2000,
};

export const CREDITS = { balance: 1234.7, monthlyQuota: 2000, usedThisMonth: 765 };

const T = 1772352000; // 2026-03-01 08:00 UTC
export const HISTORY = [
  { id: 5, text: "Let's meet at the café on Friday at ten.", durationSecs: 3.4, createdAt: T + 500 },
  { id: 4, text: "会议改到下午三点，请通知大家。", durationSecs: 5.2, createdAt: T + 400 },
  {
    id: 3,
    text: "A longer note that wraps over more than one line, so that the list has a row taller than the others: remember to send the quarterly figures, the slides and the notes of the last review to the whole team before Monday.",
    durationSecs: 61.5,
    createdAt: T + 300,
  },
  { id: 2, text: "Buy milk, eggs and coffee.", durationSecs: 59.6, createdAt: T + 200 },
  { id: 1, text: "Hello world", durationSecs: 1, createdAt: T + 100 },
];

export const DEVICES = ["Built-in Microphone", "USB Headset (Analog Stereo)"];

/** Answers for a signed-in user with history, vocabulary and devices. */
export function signedInAnswers(extra = {}) {
  return {
    get_settings: {
      value: { ...SETTINGS, user_name: "Ada Lovelace", user_phone: "ada@example.org", prompt_words: ["Quillmoran", "TypeScript", "張三"] },
    },
    get_usage: { value: USAGE },
    get_user_info: { value: USER_INFO },
    get_user_credits: { value: CREDITS },
    get_ws_status: { value: "connected" },
    get_history: { value: HISTORY },
    list_audio_devices: { value: DEVICES },
    get_audio_device: { value: null },
    "plugin:app|version": { value: "0.2.9" },
    "plugin:autostart|is_enabled": { value: true },
    ...extra,
  };
}

/** Answers for a first start: no settings file, no account. */
export function firstStartAnswers(extra = {}) {
  return {
    get_settings: { value: SETTINGS },
    get_usage: { value: { totalTranscriptions: 0, todayTranscriptions: 0, todayDay: 0, totalCharacters: 0, totalDurationSecs: 0 } },
    get_ws_status: { value: "connecting" },
    get_history: { value: [] },
    list_audio_devices: { value: DEVICES },
    get_audio_device: { value: null },
    "plugin:app|version": { value: "0.2.9" },
    "plugin:autostart|is_enabled": { value: false },
    ...extra,
  };
}

/** The main page at the main window's size, once its frame is drawn. */
export async function openMain(env, options = {}) {
  const opened = await env.open("/", { viewport: VIEWPORT, ...options });
  await until(() => opened.page.$("aside"), "the sidebar");
  return opened;
}

/** Chooses a page in the sidebar and waits until it is shown. */
export async function navigate(page, id) {
  await page.click(`nav button[data-page="${id}"]`);
  await until(() => page.$(`[data-testid="${id}-page"]`), `the ${id} page`);
  // The page fades in over 0.18 s.
  await page.waitForTimeout(250);
}

// The main window's views when signed out: a name and how to reach the view.
export const SIGNED_OUT_VIEWS = [
  ["home-signed-out", async () => {}],
  ["history-empty", async (page) => navigate(page, "history")],
  ["vocabulary-empty", async (page) => navigate(page, "vocabulary")],
  ["signin", async (page) => {
    await page.click('[data-testid="user-menu"] button >> nth=0');
    await until(() => page.$('[data-testid="signin-dialog"]'), "the sign-in dialog");
    await dispatch(page, "desktop_auth_url", "https://localhost/auth/desktop?port=43123&state=3f9a0c2e7b1d4a6c8e0f2b4d6a8c0e1f");
  }],
  ["signin-error", async (page) => {
    await page.evaluate(() => window.__qmTest.settle("start_desktop_auth", { error: "Timed out waiting for the browser sign-in" }));
    await until(() => page.$('[data-testid="signin-alert"]'), "the error");
  }],
];
