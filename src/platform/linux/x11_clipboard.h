// The X11 clipboard: a selection owner with a hidden window on a connection and a thread of its
// own, so that pastes are answered whatever the GTK main loop is doing.
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace qm::platform::linux_backend {

Result<std::shared_ptr<Clipboard>> make_x11_clipboard();

}  // namespace qm::platform::linux_backend
