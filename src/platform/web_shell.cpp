#include "platform/web_shell.h"

namespace qm::platform {

void route_command(const ShellConfig& config, const CommandCall& call, CommandReply reply,
                   const std::function<CommandHandler(const std::string& name)>& plugin_handler,
                   const CommandHandler& builtin) {
  // A name is taken whole or not at all: one with a NUL in it names no command.
  if (call.name.find('\0') != std::string::npos) return reply(Error("Invalid command message"));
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
