// The names the native side and the pages share: window labels, event names and the texts that
// events carry. The interface keeps its own copy of the event names (ui/src/lib/events.ts); a unit
// test holds the two lists equal.
#pragma once

#include <array>
#include <string_view>

namespace qm::names {

// Window labels.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kOverlayWindow = "recording";

// Events. Every event reaches the listeners of every page, also when it is sent through one window.
inline constexpr const char* kEventStateChanged = "state_changed";                // a dictation state name below
inline constexpr const char* kEventTranscriptionResult = "transcription_result";  // the transcript
inline constexpr const char* kEventError = "error";                               // an error text
inline constexpr const char* kEventUsageUpdated = "usage_updated";
inline constexpr const char* kEventHistoryUpdated = "history_updated";
inline constexpr const char* kEventReady = "ready";
inline constexpr const char* kEventWsStatus = "ws_status";                  // a connection status below
inline constexpr const char* kEventMicLevel = "mic_level";                  // the input level, a number
inline constexpr const char* kEventDesktopAuthUrl = "desktop_auth_url";     // the sign-in address
inline constexpr const char* kEventRecordingReset = "recording_reset";      // overlay page
inline constexpr const char* kEventRecordingBlocked = "recording_blocked";  // a block reason below
inline constexpr const char* kEventAudioData = "audio_data";                // a list of samples
inline constexpr const char* kEventCreditsExhausted = "credits_exhausted";  // the pages react; not sent yet

inline constexpr std::array<std::string_view, 13> kEvents = {
    kEventStateChanged,
    kEventTranscriptionResult,
    kEventError,
    kEventUsageUpdated,
    kEventHistoryUpdated,
    kEventReady,
    kEventWsStatus,
    kEventMicLevel,
    kEventDesktopAuthUrl,
    kEventRecordingReset,
    kEventRecordingBlocked,
    kEventAudioData,
    kEventCreditsExhausted,
};

// "state_changed" payloads (and the answer of "get_current_state").
inline constexpr const char* kStateIdle = "idle";
inline constexpr const char* kStateRecording = "recording";
inline constexpr const char* kStateTranscribing = "transcribing";
inline constexpr const char* kStateInputting = "inputting";
inline constexpr const char* kStateError = "error";

// "ws_status" payloads (and the answer of "get_ws_status").
inline constexpr const char* kWsConnecting = "connecting";
inline constexpr const char* kWsConnected = "connected";
inline constexpr const char* kWsFailed = "failed";

// "recording_blocked" payload.
inline constexpr const char* kBlockedNoCredits = "no_credits";

}  // namespace qm::names
