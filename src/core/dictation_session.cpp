/*
 * Free helpers over a status slot and a state slot. The status text is stored under its lock and
 * announced after the lock is released, and the generation checks compare with the current
 * dictation under the state mutex.
 */
#include "core/dictation_session.h"

#include "common/names.h"

namespace qm::core {

void set_ws_status(WsStatusSlot& status, platform::AppHandle& app, std::string text) {
  nlohmann::json payload = text;
  {
    std::lock_guard l(status.mu);
    status.text = std::move(text);
  }
  (void)app.emit_all(names::kEventWsStatus, payload);
}

std::string get_ws_status(WsStatusSlot& status) {
  std::lock_guard l(status.mu);
  return status.text;
}

bool is_current(StateSlot& state, std::uint64_t generation) {
  std::lock_guard l(state.mu);
  return state.generation == generation;
}

void set_recording_active(StateSlot& state, std::atomic<bool>& recording_active, std::uint64_t generation, bool value) {
  std::lock_guard l(state.mu);
  if (state.generation == generation) recording_active = value;
}

}  // namespace qm::core
