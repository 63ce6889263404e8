import { SERVICE_WEB_HOST } from "../service";

export const en = {
  common: {
    cancel: "Cancel",
    apply: "Apply",
    change: "Change",
    add: "Add",
    copied: "Copied",
    on: "On",
    off: "Off",
    close: "Close",
    minimize: "Minimize",
    clearSearch: "Clear search",
  },
  nav: {
    home: "Home",
    history: "History",
    vocabulary: "Vocabulary",
    settings: "Settings",
  },
  history: {
    empty: {
      title: "No history yet",
      description: "Your transcriptions appear here. Hold the hotkey and start speaking.",
    },
    count: "{{count}} entries",
    clearAll: "Clear all",
    search: "Search history…",
    noResults: 'No results for "{{query}}"',
  },
  vocabulary: {
    description: "Add names, terms and phrases so that they are recognised correctly.",
    placeholder: "Add a word or phrase…",
    limitReached: "Word limit reached (100)",
    emptyTitle: "No words yet",
    duplicate: "This word is already in the list",
    search: "Search words…",
    noResults: 'No results for "{{query}}"',
    tips: {
      title: "Tips",
      tip1: "Write each word exactly as it should appear in the text",
      tip2: "At most 5 words and 50 characters per entry",
    },
    sync: {
      title: "Synced with your account",
      desc: "While you are signed in, the list is kept in sync with your account.",
      signedOutTitle: "Kept on this computer",
      signedOutDesc: "Sign in to keep the list in sync with your account.",
    },
  },
  home: {
    stats: {
      todaySessions: "Today",
      totalSessions: "Total sessions",
      characters: "Characters",
      recTime: "Recording time",
    },
    hotkey: {
      title: "Hotkey",
      hint: "Hold to record, release to transcribe",
    },
    mic: {
      title: "Microphone",
      default: "System Default",
      ws: {
        connecting: "Connecting…",
        connected: "Ready",
        failed: "Unavailable",
      },
    },
  },
  recording: {
    processing: "Processing…",
    transcribing: "Transcribing…",
    inputting: "Typing…",
    noCredits: `No credits — top up at ${SERVICE_WEB_HOST}`,
  },
  user: {
    signIn: "Sign in",
    openUrlHint: "If the browser did not open, copy this URL:",
  },
  settings: {
    appearance: {
      title: "Appearance",
    },
    theme: {
      title: "Theme",
      system: "System",
      light: "Light",
      dark: "Dark",
    },
    uiLang: {
      title: "Language",
      options: {
        zh: { label: "中文" },
        en: { label: "English" },
      },
    },
    hotkey: {
      pressCombo: "Press a key combination...",
      saved: "✓ Hotkey saved",
    },
    sttEngine: {
      title: "Speech recognition",
      doubao: "Standard",
      elevenlabs: "Pro",
      doubaoDesc: "1 credit/min",
      elevenLabsDesc: "4 credits/min",
    },
    postProcess: {
      format: "Format and clean up",
      formatDesc: "Add punctuation and tidy the text",
      translate: "Translation",
      noTranslate: "No translation",
      toEnglish: "Translate to English",
      toChinese: "Translate to Chinese",
    },
    behavior: {
      title: "Behavior",
      autostart: "Start at login",
      autostartDesc: "Open Quillmoran when you log in",
    },
    history: {
      retention: "Keep history",
      retentionDesc: "Older entries are deleted automatically",
      "1d": "1 day",
      "7d": "1 week",
      "30d": "1 month",
      forever: "Forever",
    },
    about: {
      title: "About",
      checkUpdate: "Check for updates",
      checking: "Checking…",
      upToDate: "Up to date",
      updateError: "Check failed",
    },
    account: {
      credits: "Credits",
      plan: "Plan",
      signOut: "Sign out",
      connecting: "Opening browser…",
    },
  },
  quota: {
    balance: "Credits",
    signInPrompt: "Sign in to track credits",
  },
};
