/*
 * Reads the process's own command line from /proc/self/cmdline, where the kernel keeps each
 * argument ended by a NUL, and splits it into strings. A file that cannot be read gives an empty
 * list.
 */
#include "platform/linux/proc_self.h"

#include <fstream>
#include <iterator>

namespace qm::platform::linux_backend {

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
