// Typing a transcript into the focused application through the clipboard and Ctrl+V.
#pragma once

#include <string_view>

#include "common/result.h"

namespace qm::system {

// Marker that text input is usable; put into the application object by the background start-up.
struct InputSimulator {};

// Saves the clipboard's text, puts the text there, presses Ctrl+V, puts the saved text back
// (or clears the clipboard). Uses the process-wide clipboard and key-synthesis backends.
Status input_text(std::string_view text);

}  // namespace qm::system
