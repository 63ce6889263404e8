// Linux folders: $XDG_DATA_HOME, else $HOME/.local/share; $XDG_CONFIG_HOME, else $HOME/.config.
#pragma once

#include <memory>

#include "platform/env.h"

namespace qm::platform::linux_backend {

std::shared_ptr<DataDirs> make_data_dirs();

}  // namespace qm::platform::linux_backend
