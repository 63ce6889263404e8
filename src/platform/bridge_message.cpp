#include "platform/bridge_message.h"

namespace qm::platform {

Result<CommandCall> parse_page_message(std::string window, const PageMessage& message) {
  if (!message.is_object || !message.cmd_json) return Error("Invalid command message");
  // The name whole or not at all: an unpaired surrogate comes as a JSON escape, which the reader
  // refuses (a NUL it keeps: the shell refuses that name).
  const auto name = nlohmann::json::parse(*message.cmd_json, nullptr, false);
  if (!name.is_string()) return Error("Invalid command message");
  CommandCall call;
  call.window = std::move(window);
  call.name = name.get<std::string>();
  call.local = true;
  call.args = nlohmann::json::object();
  if (message.has_args) {
    if (!message.args_json) return Error("Invalid command arguments");
    call.args = nlohmann::json::parse(*message.args_json, nullptr, false);
    if (!call.args.is_object()) return Error("Invalid command arguments");
  }
  return call;
}

}  // namespace qm::platform
