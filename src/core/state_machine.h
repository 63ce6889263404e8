// The dictation cycle: idle, recording, transcribing, inputting, back to idle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm::core {

enum class DictationState : std::uint8_t { idle = 0, recording = 1, transcribing = 2, inputting = 3, error = 4 };
std::string_view to_text(DictationState s);

struct StateEvent {
  enum class Kind { HotkeyPressed, TranscriptionCompleted, InputCompleted, Error };
  Kind kind;
  std::string payload;  // the transcript or the error message

  static StateEvent hotkey_pressed() { return {Kind::HotkeyPressed, {}}; }
  static StateEvent transcription_completed(std::string text) {
    return {Kind::TranscriptionCompleted, std::move(text)};
  }
  static StateEvent input_completed() { return {Kind::InputCompleted, {}}; }
  static StateEvent error(std::string message) { return {Kind::Error, std::move(message)}; }

  std::string debug_form() const;  // HotkeyPressed, TranscriptionCompleted("hi"), ...
};

// Not thread-safe: always used under the application object's state-machine mutex.
class StateMachine {
 public:
  StateMachine();  // logs "StateMachine initialized"
  Result<DictationState> transition(StateEvent event);
  void reset();
  DictationState state() const { return state_; }

 private:
  DictationState state_ = DictationState::idle;
};

}  // namespace qm::core
