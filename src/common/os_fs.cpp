#include "common/os_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace qm {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

fs::path dir_or_dot(const fs::path& dir) {
  return dir.empty() ? fs::path(".") : dir;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir_or_dot(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<DirError> create_dirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      sync_dir(cur.parent_path());
      continue;
    }
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST) e = ENOTDIR;
    return DirError{cur, e};
  }
  return std::nullopt;
}

}  // namespace qm
