// What the kernel says about the running process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace qm::platform::linux_backend {

// The arguments this process was started with, argv[0] first.
std::vector<std::string> own_arguments();

}  // namespace qm::platform::linux_backend
