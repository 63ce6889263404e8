#include "platform/key_synth.h"

#include <atomic>

namespace qm::platform {
namespace {

class NoKeySynth final : public KeySynth {
 public:
  Result<std::unique_ptr<Keyboard>> open() override { return Error("No keyboard simulation on this system"); }
};

std::shared_ptr<KeySynth>& slot() {
  static auto* p = new std::shared_ptr<KeySynth>(std::make_shared<NoKeySynth>());
  return *p;
}

}  // namespace

std::shared_ptr<KeySynth> key_synth() { return std::atomic_load(&slot()); }
void set_key_synth(std::shared_ptr<KeySynth> k) {
  std::atomic_store(&slot(), k ? std::move(k) : std::make_shared<NoKeySynth>());
}

}  // namespace qm::platform
