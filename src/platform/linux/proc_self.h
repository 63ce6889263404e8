// What the kernel says about the running process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace qm::platform::linux_backend {

// The absolute path of the running executable. When the file was replaced or removed since the
// start (an update renames the new file over it), the path it was started from.
Result<std::filesystem::path> running_executable();

// The arguments this process was started with, argv[0] first.
std::vector<std::string> own_arguments();

}  // namespace qm::platform::linux_backend
