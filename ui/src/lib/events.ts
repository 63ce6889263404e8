// The events the native side sends. Its own list is src/common/names.h; a native unit test holds
// the two equal. Every event reaches the listeners of every page.
export const EVENTS = {
  stateChanged: "state_changed",
  transcriptionResult: "transcription_result",
  error: "error",
  usageUpdated: "usage_updated",
  historyUpdated: "history_updated",
  ready: "ready",
  wsStatus: "ws_status",
  micLevel: "mic_level",
  desktopAuthUrl: "desktop_auth_url",
  recordingReset: "recording_reset",
  recordingBlocked: "recording_blocked",
  audioData: "audio_data",
  creditsExhausted: "credits_exhausted",
} as const;
