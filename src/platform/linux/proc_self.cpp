#include "platform/linux/proc_self.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "common/os_fs.h"

namespace qm::platform::linux_backend {

Result<std::filesystem::path> running_executable() {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error("The running executable cannot be found: " + os_error_text(errno));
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
  return std::filesystem::path(buf);
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace qm::platform::linux_backend
