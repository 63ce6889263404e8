// The background start-up: the standby connection task, the recorder for the saved microphone,
// the text-input marker, and "ready" (or "error") to the pages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/app.h"

namespace qm::core {

struct BackgroundInitArgs {
  std::shared_ptr<platform::AppHandle> app;
  std::optional<std::string> audio_device;
  std::shared_ptr<RecorderSlot> recorder;
  std::shared_ptr<InputSlot> input_simulator;
  std::shared_ptr<WsStandbySlot> ws_standby;
  std::shared_ptr<std::atomic<bool>> recording_active;
  std::shared_ptr<WsStatusSlot> ws_status;
  std::shared_ptr<std::atomic<bool>> keepalive_quit;  // optional (tests)
};

BackgroundInitArgs background_init_args(QuillmoranApp& app, std::shared_ptr<platform::AppHandle> handle,
                                        std::optional<std::string> audio_device);

// The body of the thread (runs on the caller's thread).
void background_init(BackgroundInitArgs args);
// Starts it on a thread of its own, not joined.
void start_background_init_thread(BackgroundInitArgs args);

}  // namespace qm::core
