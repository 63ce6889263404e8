/*
 * Builds the listener's callback, which keeps the shared object and handle; before the application
 * exists it returns an error instead.
 */
#include "core/hotkey_binding.h"

#include <utility>

namespace qm::core {

std::function<Status()> hotkey_action(std::shared_ptr<SharedApp> object, std::shared_ptr<platform::AppHandle> handle) {
  return [object = std::move(object), handle = std::move(handle)]() -> Status {
    std::lock_guard lock(object->mu);
    if (!object->app) return Error("Application is not initialized");
    return object->app->handle_hotkey(handle);
  };
}

}  // namespace qm::core
