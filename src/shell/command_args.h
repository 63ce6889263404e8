// The arguments of one command call, taken by key from the call's JSON object and converted to
// the body's types. Keys are exact; keys that no argument names are ignored. A refusal names the
// command, the key and, for a value of the wrong type, the JSON reader's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/web_shell.h"

namespace qm::shell {

class CommandArgs {
 public:
  explicit CommandArgs(const platform::CommandCall& call) : call_(call) {}

  Result<std::string> text(std::string_view key) const;
  // Missing or null: none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  // A list whose every element is a text.
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // A whole number from 0 to 2^64-1; a negative or fractional number is refused.
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;
  // Any number, as a 64-bit float; missing or null: none.
  Result<std::optional<double>> optional_number(std::string_view key) const;

 private:
  // The value under the key, nullptr when the key is missing; an error when the call carries no
  // JSON object.
  Result<const nlohmann::json*> find(std::string_view key) const;
  Result<const nlohmann::json*> require(std::string_view key) const;
  Error invalid(std::string_view key, const std::exception& e) const;

  const platform::CommandCall& call_;
};

}  // namespace qm::shell
