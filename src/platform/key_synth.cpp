/*
 * Holds the process-wide keyboard-simulation facility in a slot; until set_key_synth() installs
 * one, NoKeySynth makes every open() fail, so no Keyboard handle can be made.
 */
#include "platform/key_synth.h"

#include "platform/slot.h"

namespace qm::platform {
namespace {

class NoKeySynth final : public KeySynth {
 public:
  Result<std::unique_ptr<Keyboard>> open() override { return Error("No keyboard simulation on this system"); }
};

using Slot = ProcessSlot<KeySynth, NoKeySynth>;

}  // namespace

std::shared_ptr<KeySynth> key_synth() {
  return Slot::get();
}
void set_key_synth(std::shared_ptr<KeySynth> k) {
  Slot::set(std::move(k));
}

}  // namespace qm::platform
