// Start-up: the shell's start-up hook `setup_app` and the facilities it registers (the log, start at
// login, the updater and the process restart), in their fixed order.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/tray.h"
#include "platform/web_shell.h"

namespace qm::shell {

// One "plugin:updater|<op>" call; it may block (it runs on a thread of its own).
using UpdaterCall = std::function<Result<nlohmann::json>(std::string_view op, const nlohmann::json& args)>;

struct StartupDeps {
  platform::TrayImage tray_icon;  // the context's default window icon, copied
  std::string log_file_name = "Quillmoran.log";
  nlohmann::json plugins;    // the context's plugin settings ({"updater": {...}})
  std::string version;       // ours, for the update check
  bool with_updater = true;  // false: every updater call is refused
};

// The hook. `handle` is the shell itself as the hotkey listener and the background start-up keep it.
Status setup_app(platform::WebShell& shell, std::shared_ptr<platform::WebShell> handle, const StartupDeps& deps);

// The facilities, one by one (setup_app calls them; tests too).
Status register_log(std::string_view file_name);
Status register_autostart(platform::WebShell& shell);
Status register_updater(platform::WebShell& shell, UpdaterCall updater);
// "plugin:process|restart": the hotkey grab and the tray icon end and the log is flushed before the
// process image is replaced; when that fails they come back and the call is refused.
Status register_process(platform::WebShell& shell, platform::TrayImage tray_icon);

// The command handler the shell is configured with: the dispatcher that start-up handed to the
// shell's shared state (none yet: every name is unknown).
void dispatch_command(platform::WebShell& shell, const platform::CommandCall& call, platform::CommandReply reply);

}  // namespace qm::shell
