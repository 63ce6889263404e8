#include "devservice/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace qm::devservice {

void log_line(std::string_view text) {
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S] ", &tm);
  std::string line = stamp;
  // One event, one line: control characters from requests cannot start a line of their own.
  for (char c : text) line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  line.push_back('\n');
  std::lock_guard l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qm::devservice
