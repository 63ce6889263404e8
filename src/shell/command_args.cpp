/*
 * Reads typed arguments out of a command call's JSON args. find looks up a key and refuses a call
 * whose args are not an object, require also refuses a missing key, and each typed getter converts
 * with the JSON library, turning any json::exception into an error that invalid builds from the
 * key, the command and the library's message. The optional getters treat a missing key and a null
 * value alike, as none.
 */
#include "shell/command_args.h"

#include <exception>

namespace qm::shell {
namespace {

using nlohmann::json;

// The JSON reader's own type error, for the checks its conversions do not make.
[[noreturn]] void type_error(const json& value, const std::string& expected, const std::string& found) {
  // Throws the reader's type_error with id 302, the one its own conversions use for a wrong type,
  // so the caller's catch handles it like the library's own.
  throw json::type_error::create(302, "type must be " + expected + ", but is " + found, &value);
}

}  // namespace

Result<const json*> CommandArgs::find(std::string_view key) const {
  if (!call_.args.is_object())
    return Error("Command " + call_.name + " expected a value for the key `" + std::string(key) +
                 "`, but the call carried no JSON object");
  auto it = call_.args.find(key);
  // nullptr marks a missing key, which is not an error here; require and the optional getters
  // decide what it means.
  return it == call_.args.end() ? nullptr : &*it;
}

Result<const json*> CommandArgs::require(std::string_view key) const {
  auto found = find(key);
  // Only a found key with no value is refused; an error from find passes through, and a JSON null
  // that is present still counts as found.
  if (found && !*found)
    return Error("Command " + call_.name + " is missing the required key `" + std::string(key) + "`");
  return found;
}

Error CommandArgs::invalid(std::string_view key, const std::exception& e) const {
  return Error("Invalid value for the key `" + std::string(key) + "` of command " + call_.name + ": " + e.what());
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  auto v = require(key);
  if (!v) return v.error();
  try {
    // Throws for any non-string value, null included, so a null under a required key is refused
    // here.
    return (*v)->get<std::string>();
  } catch (const json::exception& e) {
    return invalid(key, e);
  }
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  auto v = find(key);
  if (!v) return v.error();
  // A missing key and a null both give an empty optional, never an error.
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  try {
    return std::optional<std::string>((*v)->get<std::string>());
  } catch (const json::exception& e) {
    return invalid(key, e);
  }
}

Result<bool> CommandArgs::flag(std::string_view key) const {
  auto v = require(key);
  if (!v) return v.error();
  try {
    return (*v)->get<bool>();
  } catch (const json::exception& e) {
    return invalid(key, e);
  }
}

Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  auto v = require(key);
  if (!v) return v.error();
  try {
    // The whole list is refused if the value is not an array or any element is not a string.
    return (*v)->get<std::vector<std::string>>();
  } catch (const json::exception& e) {
    return invalid(key, e);
  }
}

Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
  auto v = require(key);
  if (!v) return v.error();
  const json& j = **v;
  try {
    // Example: 5 passes here; -3 gives "negative integer", 2.5 "floating-point number", "7" the
    // type name "string".
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    // A signed integer that is not negative ("-0", or a value built in code).
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
    if (j.is_number_integer()) type_error(j, "unsigned integer", "negative integer");
    if (j.is_number_float()) type_error(j, "unsigned integer", "floating-point number");
    // type_error never returns, so control never runs off the end without a result.
    type_error(j, "unsigned integer", j.type_name());
  } catch (const json::exception& e) {
    return invalid(key, e);
  }
}

Result<std::optional<double>> CommandArgs::optional_number(std::string_view key) const {
  auto v = find(key);
  if (!v) return v.error();
  if (!*v || (*v)->is_null()) return std::optional<double>();
  const json& j = **v;
  try {
    // get<double>() refuses true and false itself ("type must be number, but is boolean"); only the
    // library's conversions to other arithmetic types (int, float) take them as 1 and 0.
    if (!j.is_number()) type_error(j, "number", j.type_name());
    // Integers convert too: 3 comes back as 3.0.
    return std::optional<double>(j.get<double>());
  } catch (const json::exception& e) {
    return invalid(key, e);
  }
}

}  // namespace qm::shell
