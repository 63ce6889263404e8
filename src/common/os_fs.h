// Small POSIX file-system helpers shared by the stores and the platform layer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace qm {

// "Permission denied (os error 13)".
std::string os_error_text(int err);

// The folder itself, or "." for an empty path (a file name without a folder).
std::filesystem::path dir_or_dot(const std::filesystem::path& dir);

// Syncs a folder so that the entries made in it reach the disk; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

// A folder that could not be made: which one, and the system's error number.
struct DirError {
  std::filesystem::path path;
  int err = 0;
};

// Creates the folder and every missing folder above it (mode 0700), syncing each new folder's
// entry into its parent. Something other than a folder in the way is ENOTDIR.
std::optional<DirError> create_dirs(const std::filesystem::path& dir);

// The absolute path of the running executable. When the file was replaced or removed since the
// start (an update renames the new file over it), the path it was started from: the kernel's
// reading without the " (deleted)" it then adds.
Result<std::filesystem::path> running_executable_path();

}  // namespace qm
