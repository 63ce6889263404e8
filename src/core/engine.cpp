/*
 * Implements the connection status holder and the generation checks of the engine's shared state;
 * each one takes only the lock of the field it touches.
 */
#include "core/engine.h"

#include <nlohmann/json.hpp>

#include "common/names.h"
#include "core/ws_client.h"
#include "platform/app_handle.h"

namespace qm::core {

std::string WsStatus::text() {
  std::lock_guard l(mu_);
  return text_;
}

void WsStatus::set(platform::AppHandle& handle, std::string text) {
  // The payload is built before text is moved into the slot, so the announced value survives the
  // move; the emit runs after the lock is released.
  nlohmann::json payload = text;
  {
    std::lock_guard l(mu_);
    text_ = std::move(text);
  }
  (void)handle.emit_all(names::kEventWsStatus, payload);
}

EngineShared::EngineShared(TextInput input) : text_input(std::move(input)) {}

// Out of line: the standby slot's connection type is complete only here.
EngineShared::~EngineShared() = default;

bool EngineShared::is_current(std::uint64_t generation) {
  std::lock_guard l(state_machine.mu);
  return state_machine.generation == generation;
}

void EngineShared::set_recording_active(std::uint64_t generation, bool value) {
  std::lock_guard l(state_machine.mu);
  if (state_machine.generation == generation) recording_active = value;
}

}  // namespace qm::core
