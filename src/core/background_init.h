// The background start-up: the standby connection task, the recorder for the saved microphone,
// the text-input marker, and "ready" (or "error") to the pages.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qm::platform {
class AppHandle;
}

namespace qm::core {

struct EngineShared;  // QuillmoranApp::engine()

// The body of the thread (runs on the caller's thread). audio_device: the saved microphone, or
// none for the system's default input device.
void background_init(std::shared_ptr<EngineShared> engine, std::shared_ptr<platform::AppHandle> handle,
                     std::optional<std::string> audio_device);
// Starts it on a thread of its own, not joined.
void start_background_init_thread(std::shared_ptr<EngineShared> engine, std::shared_ptr<platform::AppHandle> handle,
                                  std::optional<std::string> audio_device);

}  // namespace qm::core
