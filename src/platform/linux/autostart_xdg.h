// Start at login on Linux: an XDG autostart entry "<app id>.desktop" in the user's autostart folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/autostart.h"

namespace qm::platform::linux_backend {

struct XdgAutostartOptions {
  std::string app_id = "dev.quillmoran.app";  // the entry is "<app_id>.desktop"
  std::string name = "Quillmoran";            // its Name=
  // Folder above "autostart"; when unset $XDG_CONFIG_HOME (if absolute), else $HOME/.config,
  // looked up at each call.
  std::optional<std::filesystem::path> config_base;
  // The program the entry starts; by default the running executable.
  std::optional<std::filesystem::path> executable;
};

// Entries are written whole through a rename, mode 0644.
std::shared_ptr<Autostart> make_xdg_autostart(XdgAutostartOptions options = {});

// One argument of an Exec= value: double-quoted, with the quoting rule's and the string value's
// escapes and "%%" for a percent sign, so that a launcher starts exactly this argument.
std::string desktop_exec_argument(std::string_view arg);

// The Exec= value that starts the program, with no arguments of its own, under GIO's launcher too
// (which loads no entry whose program path holds a "%": such a path is started through /bin/sh).
std::string desktop_exec_value(std::string_view program);

}  // namespace qm::platform::linux_backend
