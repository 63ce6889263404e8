// Restarting in place on Linux: execv of the same executable with the same arguments.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qm::platform::linux_backend {

struct ProcessOptions {
  // The program to start. By default the path the running executable had when the facility was
  // made, so that a file an update put there starts; "/proc/self/exe" when that path is gone.
  std::optional<std::filesystem::path> executable;
  // By default the arguments this process was started with.
  std::optional<std::vector<std::string>> argv;
};

std::shared_ptr<Process> make_process(ProcessOptions options = {});

}  // namespace qm::platform::linux_backend
