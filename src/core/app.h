// QuillmoranApp: the dictation engine's one object. Each field is a separately shared handle with
// its own lock, so that the long work of a dictation runs on copies of single fields and never
// holds the object's mutex (which the caller holds for one hotkey action or one command).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/recorder.h"
#include "common/result.h"
#include "core/dictation_session.h"
#include "platform/app_handle.h"
#include "system/input.h"

namespace qm::core {

// Types a transcript into the focused application (system::input_text in the program).
using TextInput = std::function<Status(std::string_view)>;

struct RecorderSlot {
  std::mutex mu;
  std::unique_ptr<audio::AudioRecorder> recorder;
};

struct InputSlot {
  std::mutex mu;
  std::optional<system::InputSimulator> marker;
};

class QuillmoranApp {
 public:
  // QuillmoranApp::new; never fails.
  static Result<std::unique_ptr<QuillmoranApp>> create(TextInput text_input);

  // Every operation below is called with the object's mutex held by the caller.
  bool is_ready();
  DictationState current_state();
  Status set_audio_device(const std::optional<std::string>& device_name);
  Result<audio::SharedLevel> start_mic_monitor();
  void stop_mic_monitor();
  Status handle_hotkey(const std::shared_ptr<platform::AppHandle>& app);
  std::string ws_status();  // the answer of "get_ws_status"

  // Fields, in declaration order (shared handles).
  std::shared_ptr<StateSlot> state_machine;
  std::shared_ptr<RecorderSlot> recorder;
  std::shared_ptr<InputSlot> input_simulator;
  std::shared_ptr<WsSessionSlot> ws_session;
  std::shared_ptr<WsStandbySlot> ws_standby;
  std::shared_ptr<std::atomic<bool>> recording_active;
  std::shared_ptr<WsStatusSlot> ws_status_slot;
  std::shared_ptr<const TextInput> text_input;

 private:
  QuillmoranApp() = default;
  Status start_dictation(const std::shared_ptr<platform::AppHandle>& app);
  Status stop_dictation(const std::shared_ptr<platform::AppHandle>& app);
  Error give_up(platform::AppHandle& app, const std::shared_ptr<DictationSession>& session, bool stream_started,
                Error error);
};

// Whole seconds of a recording: nearest, halves away from zero; negative or undefined gives 0.
std::uint64_t whole_seconds(float duration);

}  // namespace qm::core
