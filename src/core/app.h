// QuillmoranApp: the dictation engine's one object. Its operations run with the object's mutex
// held by the caller (one hotkey action or one command); the shared state they work on is the
// EngineShared object (core/engine.h), which the long work of a dictation holds on its own and
// which never needs the object's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/sample_buffer.h"
#include "common/result.h"
#include "core/state_machine.h"

namespace qm::platform {
class AppHandle;
}

namespace qm::core {

struct EngineShared;
class DictationSession;

// Types a transcript into the focused application (system::input_text in the program).
using TextInput = std::function<Status(std::string_view)>;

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
  Status handle_hotkey(const std::shared_ptr<platform::AppHandle>& handle);
  std::string ws_status();  // the answer of "get_ws_status"

  // The shared state, for the background start-up (and tests).
  const std::shared_ptr<EngineShared>& engine() const { return engine_; }

 private:
  explicit QuillmoranApp(std::shared_ptr<EngineShared> engine);
  Status start_dictation(const std::shared_ptr<platform::AppHandle>& handle);
  Status stop_dictation(const std::shared_ptr<platform::AppHandle>& handle);
  Error give_up(platform::AppHandle& handle, const std::shared_ptr<DictationSession>& session, bool stream_started,
                Error error);

  const std::shared_ptr<EngineShared> engine_;
};

// Whole seconds of a recording: nearest, halves away from zero; negative or undefined gives 0.
std::uint64_t whole_seconds(float duration);

}  // namespace qm::core
