/*
 * Supplies the XDG data and config base folders: an absolute environment variable wins, else a
 * fixed folder under $HOME, else none.
 */
#include "platform/linux/env_linux.h"

#include <cstdlib>

namespace qm::platform::linux_backend {
namespace {

std::optional<std::filesystem::path> xdg(const char* var, const char* home_suffix) {
  const char* v = std::getenv(var);
  // An empty or relative value is ignored; HOME is only required to be non-empty.
  if (v && *v && v[0] == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / home_suffix;
  return std::nullopt;
}

class XdgDirs final : public DataDirs {
 public:
  std::optional<std::filesystem::path> local_data_base() override { return xdg("XDG_DATA_HOME", ".local/share"); }
  std::optional<std::filesystem::path> config_base() override { return xdg("XDG_CONFIG_HOME", ".config"); }
};

}  // namespace

std::shared_ptr<DataDirs> make_data_dirs() {
  return std::make_shared<XdgDirs>();
}

}  // namespace qm::platform::linux_backend
