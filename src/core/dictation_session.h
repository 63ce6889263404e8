// The shared pieces of one run of the engine: the slots and flags that the hotkey action, the
// WebSocket tasks and the end-of-recording pipeline hand to each other, and the identity of one
// dictation (its generation, its own stop flag and a way to end its stream).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/names.h"
#include "core/async_primitives.h"
#include "core/state_machine.h"
#include "core/ws_client.h"
#include "platform/app_handle.h"

namespace qm::core {

// One dictation, from its recording start to the end of its stream.
class DictationSession {
 public:
  explicit DictationSession(std::uint64_t generation) : generation_(generation) {}
  std::uint64_t generation() const { return generation_; }

  // Set at the stop (after the capture has ended): the polling task sends its last block.
  std::atomic<bool> stop{false};

  bool cancelled() const { return cancelled_.load(); }
  // Ends the dictation's stream: no more audio, no transcript, its connection dropped. Idempotent.
  void cancel() {
    std::function<void()> c;
    {
      std::lock_guard l(mu_);
      if (cancelled_.exchange(true)) return;
      c = std::move(canceller_);
    }
    stop = true;
    if (c) c();
  }
  // The stream task's way of aborting its work; runs at once when the session is already cancelled.
  void set_canceller(std::function<void()> c) {
    {
      std::lock_guard l(mu_);
      if (!cancelled_) {
        canceller_ = std::move(c);
        return;
      }
    }
    if (c) c();
  }
  // The stream task has ended: a later cancel no longer reaches it. False when it was cancelled
  // first (its outcome is then of no use).
  bool settle() {
    std::lock_guard l(mu_);
    canceller_ = nullptr;
    return !cancelled_;
  }

 private:
  const std::uint64_t generation_;
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  std::function<void()> canceller_;
};

// The state machine with the identity of the current dictation; one mutex for both, so that a
// late task can tell whether the dictation it belongs to is still the current one.
struct StateSlot {
  std::mutex mu;
  StateMachine machine;
  std::uint64_t generation = 0;                 // of the current (latest started) dictation
  std::shared_ptr<DictationSession> current;    // the current dictation, if one was started
};

// What the stream task publishes once the service is ready; taken by the pipeline.
struct SessionPair {
  std::uint64_t generation = 0;
  AudioSender audio;
  ResultReceiver result;
};

using Connection = std::unique_ptr<WsConnection>;
using WsSessionSlot = AsyncSlot<SessionPair>;
using WsStandbySlot = AsyncSlot<Connection>;

struct WsStatusSlot {
  std::mutex mu;
  std::string text = names::kWsConnecting;
};

// Stores the status, then announces it with "ws_status" (a failed emit is ignored).
void set_ws_status(WsStatusSlot& status, platform::AppHandle& app, std::string text);
std::string get_ws_status(WsStatusSlot& status);

// Sets recording_active to value when `generation` is still the current dictation.
void set_recording_active(StateSlot& state, std::atomic<bool>& recording_active, std::uint64_t generation, bool value);
bool is_current(StateSlot& state, std::uint64_t generation);

}  // namespace qm::core
