// Which plugin commands the pages may call: the resolved grant table, fixed at build time.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "common/result.h"

namespace qm::context {

struct Grant {
  bool local_only = true;                     // only pages the program serves
  std::array<std::string_view, 2> windows{};  // label patterns (exact labels)
};

// The keys "plugin:<plugin>|<command>" in byte order, each with one grant.
std::span<const std::string_view> allowed_plugin_commands();
const Grant* find_grant(std::string_view key);

// The check the shell runs for every call whose name begins with "plugin:". Other names (the program's
// own commands) always pass.
Status check_command(std::string_view name, std::string_view window, bool local);

}  // namespace qm::context
