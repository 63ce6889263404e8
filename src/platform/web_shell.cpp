#include "platform/web_shell.h"

namespace qm::platform {

void route_command(const ShellConfig& config, const CommandCall& call, CommandReply reply,
                   const std::function<CommandHandler(const std::string& name)>& plugin_handler,
                   const CommandHandler& builtin) {
  if (!call.name.starts_with("plugin:")) {
    if (!config.commands) return reply(Error("Unknown command " + call.name));
    return config.commands(call, std::move(reply));
  }
  Status allowed = config.permissions ? config.permissions(call.name, call.window, call.local)
                                      : Status(Error("Command " + call.name + " not allowed"));
  if (!allowed) return reply(allowed.error());
  if (auto handler = plugin_handler(call.name)) return handler(call, std::move(reply));
  builtin(call, std::move(reply));
}

}  // namespace qm::platform
