// The hotkey action as the hotkey listener calls it: one hotkey event, run under the application
// object's mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "core/app.h"

namespace qm::core {

// The application object behind its one mutex; shared by the listener, the commands and start-up.
struct SharedApp {
  std::mutex mu;
  std::unique_ptr<QuillmoranApp> app;
};

// Locks the object, runs QuillmoranApp::handle_hotkey with the handle, unlocks.
std::function<Status()> hotkey_action(std::shared_ptr<SharedApp> object, std::shared_ptr<platform::AppHandle> handle);

}  // namespace qm::core
