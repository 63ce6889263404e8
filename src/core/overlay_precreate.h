// Creation of the hidden overlay window at start-up.
#pragma once

#include "common/result.h"
#include "platform/web_shell.h"

namespace qm::core {

// The options of the overlay window at a given position.
platform::WindowOptions recording_window_options(platform::WindowPosition at);

// Builds the hidden window "recording" at the overlay position of the primary monitor; the shell's
// error text on failure.
Status precreate_recording_window(platform::WebShell& shell);

}  // namespace qm::core
