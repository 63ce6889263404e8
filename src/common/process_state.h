// Process-wide values shared by the engine and the commands; atomics that publish no other data.
#pragma once

#include <atomic>
#include <cstdint>

namespace qm {

// -1 no balance reported, 0 no credits, 1 credits. Written only by "update_credit_balance".
inline std::atomic<std::int64_t> credit_state{-1};
// Set by "cancel_desktop_auth", polled by the browser sign-in.
inline std::atomic<bool> desktop_auth_cancel{false};
// Counts the calls of "cancel_desktop_auth": a sign-in that saw another count at its start was
// cancelled, even when a newer start has cleared the flag since.
inline std::atomic<std::uint64_t> desktop_auth_cancels{0};
// Set by "start_mic_monitor", cleared by "stop_mic_monitor"; watched by the level thread.
inline std::atomic<bool> mic_monitor_running{false};

}  // namespace qm
