// Platform seam: synthesised key events for the paste shortcut.
#pragma once

#include <memory>

#include "common/result.h"

namespace qm::platform {

// One keyboard-simulation handle. Dropping it releases every key it still holds.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // A key the keyboard map has as Control (Control_L's when it is one); fails when none is.
  virtual Status control_press() = 0;
  virtual Status control_release() = 0;
  // Press and release of the key that gives the character "v".
  virtual Status click_v() = 0;
  // Releases every key this handle pressed and has not released; best effort.
  virtual void release_all() = 0;
  // True while a modifier key (Shift, Control, Alt, Super, ...) is held down, leaving out the
  // Control this handle holds: it would turn the synthesised Control+V into another shortcut, or
  // take the Control from it (a press of a Control already down does nothing).
  virtual bool modifiers_held() { return false; }
  // True while a Control key is down as every program sees the keyboard.
  virtual bool control_held() = 0;
};

class KeySynth {
 public:
  virtual ~KeySynth() = default;
  virtual Result<std::unique_ptr<Keyboard>> open() = 0;
};

// Process-wide instance. Until one is installed: a facility whose handles cannot be created.
std::shared_ptr<KeySynth> key_synth();
void set_key_synth(std::shared_ptr<KeySynth> k);

}  // namespace qm::platform
