// The command bridge's reading of one page message, apart from any script engine: the backend
// takes the members out of the page's value, this turns them into a call or a refusal.
#pragma once

#include <optional>
#include <string>

#include "platform/web_shell.h"

namespace qm::platform {

// The refusal of every command from a page the program does not serve.
inline constexpr const char* kForeignPageRefusal = "Commands are only answered for the application's own pages";

// What a page posted, {cmd, args}, as the backend read it.
struct PageMessage {
  bool is_object = false;                // the message is an object
  std::optional<std::string> cmd_json;   // its "cmd" member written as JSON, when that is a string
  bool has_args = false;                 // "args" is there, neither undefined nor null
  std::optional<std::string> args_json;  // "args" written as JSON, when it could be
};

// The call of a page of `window` (one the program serves), or the refusal the page gets:
// "Invalid command message" unless the message is an object with a text "cmd" (a name holding an
// unpaired UTF-16 surrogate is no text), "Invalid command arguments" unless "args" is missing,
// null or an object. Missing arguments are an empty object.
Result<CommandCall> parse_page_message(std::string window, const PageMessage& message);

}  // namespace qm::platform
