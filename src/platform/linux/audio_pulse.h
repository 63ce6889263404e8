// The audio host on PulseAudio (and PipeWire's PulseAudio server): the microphones are the
// sources that are not the monitor of a sink, shown by their description.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio_host.h"

namespace qm::platform::linux_backend {

struct PulseOptions {
  std::string app_name = "Quillmoran";
  std::string server;  // empty: the default server ($PULSE_SERVER, $XDG_RUNTIME_DIR/pulse/native, ...)
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds operation_timeout{3000};
  std::chrono::milliseconds fragment{10};  // bytes per delivered block, as time
};

// The mainloop thread starts at once; the server is contacted at the first call that needs it
// (and again after the connection was lost).
std::shared_ptr<AudioHost> make_pulse_audio_host(PulseOptions options = {});

}  // namespace qm::platform::linux_backend
