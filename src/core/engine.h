// The engine's shared state: one object that QuillmoranApp owns and hands, as one shared handle, to
// the hotkey action's tasks (stream, polling, watcher and pipeline), the keep-alive task and the
// background start-up. None of those take QuillmoranApp's own mutex; each field has its own lock.
//
// Lock order, outermost first:
//   - QuillmoranApp's mutex (SharedApp::mu, held by the caller of QuillmoranApp's operations);
//   - then recorder.mu, then state_machine.mu; or ws_status's lock; or input_simulator.mu;
//   - input_simulator.typing is a leaf, taken only by the pipeline;
//   - ws_standby.mu (asynchronous) may be held while state_machine.mu is taken for a moment.
// The asynchronous mutexes ws_session.mu and ws_standby.mu are never awaited while a blocking lock
// is held, and never held together. A DictationSession's own lock is a leaf. No lock is held
// across a network wait, except ws_standby.mu through the keep-alive's ping and
// input_simulator.typing while the text is typed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/recorder.h"
#include "common/names.h"
#include "core/app.h"
#include "core/async_primitives.h"
#include "core/dictation_session.h"
#include "core/state_machine.h"
#include "system/input.h"

namespace qm::platform {
class AppHandle;
}

namespace qm::core {

class WsConnection;  // core/ws_client.h
using Connection = std::unique_ptr<WsConnection>;

// The state machine with the identity of the current dictation; one mutex for both, so that a
// late task can tell whether the dictation it belongs to is still the current one.
struct StateSlot {
  std::mutex mu;
  StateMachine machine;
  std::uint64_t generation = 0;               // of the current (latest started) dictation
  std::shared_ptr<DictationSession> current;  // the current dictation, if one was started
};

struct RecorderSlot {
  std::mutex mu;
  std::unique_ptr<audio::AudioRecorder> recorder;
};

struct InputSlot {
  std::mutex mu;  // guards the marker only, held for a look at it
  std::optional<system::InputSimulator> marker;
  // Held for the whole of one paste, which can wait seconds for held keys: a leaf that the hotkey
  // action and the commands never take.
  std::mutex typing;
};

// What the stream task publishes once the service is ready; taken by the pipeline.
struct SessionPair {
  std::uint64_t generation = 0;
  AudioSender audio;
  ResultReceiver result;
};

using WsSessionSlot = AsyncSlot<SessionPair>;
using WsStandbySlot = AsyncSlot<Connection>;

// The connection status: "connecting", "connected" or "failed".
class WsStatus {
 public:
  std::string text();
  // Stores the text, then announces it with "ws_status" (a failed emit is ignored).
  void set(platform::AppHandle& handle, std::string text);

 private:
  std::mutex mu_;
  std::string text_ = names::kWsConnecting;
};

struct EngineShared {
  explicit EngineShared(TextInput input);
  ~EngineShared();
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  StateSlot state_machine;
  RecorderSlot recorder;
  InputSlot input_simulator;
  WsSessionSlot ws_session;
  WsStandbySlot ws_standby;
  // True from a recording start until its stream task has ended: the keep-alive task leaves the
  // standby connection alone meanwhile.
  std::atomic<bool> recording_active{false};
  WsStatus ws_status;
  const TextInput text_input;
  // Ends the keep-alive task at its next pass (tests; the program runs it until the process ends).
  std::atomic<bool> keepalive_quit{false};

  // Whether `generation` is still the current dictation.
  bool is_current(std::uint64_t generation);
  // Sets recording_active to value when `generation` is still the current dictation.
  void set_recording_active(std::uint64_t generation, bool value);
};

}  // namespace qm::core
