/*
 * Wraps the POSIX calls that the stores and the platform layer share: error texts, syncing
 * folders, creating private folders and finding the running executable.
 */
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
    // cur keeps every component, the root included, so each mkdir gets the full path. The root and
    // the empty part left by a trailing slash are never made.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      sync_dir(cur.parent_path());
      continue;
    }
    int e = errno;
    struct stat st {};
    // An existing folder is accepted. With "/a/b" where "/a" is a file, the result is
    // DirError{"/a", ENOTDIR}, and any other errno comes back unchanged.
    if (e == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST) e = ENOTDIR;
    return DirError{cur, e};
  }
  return std::nullopt;
}

Result<fs::path> running_executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error("The running executable cannot be found: " + os_error_text(errno));
    // readlink does not terminate its text and fills the whole buffer when it may have cut it, so
    // the buffer doubles until the result is shorter than the buffer.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The kernel marks a file that is gone; a file really named so still exists.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted) && ::access(buf.c_str(), F_OK) != 0)
    buf.resize(buf.size() - kDeleted.size());
  return fs::path(buf);
}

}  // namespace qm
