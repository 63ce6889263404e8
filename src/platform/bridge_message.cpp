#include "platform/bridge_message.h"

namespace qm::platform {

Result<CommandCall> parse_page_message(std::string window, const PageMessage& message) {
  if (!message.is_object || !message.cmd) return Error("Invalid command message");
  CommandCall call;
  call.window = std::move(window);
  call.name = *message.cmd;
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
