// The level thread: sends the monitor's latest input level to the pages as "mic_level".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "audio/sample_buffer.h"

namespace qm::platform {
class AppHandle;
}

namespace qm::audio {

inline constexpr std::chrono::milliseconds kMicLevelInterval{80};

// The loop, run on the calling thread: every 80 ms, while qm::mic_monitor_running is set, emits
// "mic_level" with the level (a failed emit is ignored). A later call (another level thread)
// replaces this one: it ends at once, so a stop and a start within one interval never leave two
// threads emitting. Logs nothing.
void mic_monitor_thread(std::shared_ptr<platform::AppHandle> app, SharedLevel level);

// Runs mic_monitor_thread on a thread of its own, after ending and joining the one started before.
void start_mic_monitor_thread(std::shared_ptr<platform::AppHandle> app, SharedLevel level);
// Clears qm::mic_monitor_running, wakes the level thread and joins it.
void stop_mic_monitor_thread();
// Level threads currently inside their loop (for tests).
std::size_t mic_monitor_threads_alive();

}  // namespace qm::audio
