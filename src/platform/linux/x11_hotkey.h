// Global hotkeys on X11: passive key grabs on the root window, on a connection and a thread of
// their own; press and release events go to one process-wide channel.
#pragma once

#include <memory>

#include "platform/hotkey.h"

namespace qm::platform::linux_backend {

std::shared_ptr<HotkeyBackend> make_x11_hotkeys();

// The X key code for a keyboard-event code value on an evdev server (0 when there is none).
int x11_keycode_for(std::string_view code);

}  // namespace qm::platform::linux_backend
