// Synthesised key events through the XTest extension.
#pragma once

#include <memory>

#include "platform/key_synth.h"

namespace qm::platform::linux_backend {

std::shared_ptr<KeySynth> make_xtest_keys();

}  // namespace qm::platform::linux_backend
