/*
 * Runs parse_page_message over a table of page messages and checks either the call it builds or
 * the refusal text it returns. A row with args expects success: the call carries window "main",
 * the row's name (default "echo"), exactly those args, and local set. A row without args expects
 * an error whose text equals its refusal. The rows cover escaped names and surrogate pairs, lone
 * or reversed surrogates, a NUL kept in the name, command text that is no JSON, and arguments that
 * are missing, not an object or not parseable.
 */
#include "platform/bridge_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using qm::platform::PageMessage;
using json = nlohmann::json;

struct MessageCase {
  const char* what;
  PageMessage message;
  // Two kinds of refusal text exist: "Invalid command message" for the object or name, and
  // "Invalid command arguments" for the arguments.
  std::optional<json> args;  // the call's arguments; none: refused with `refusal`
  const char* refusal = "";
  // Aggregate fields are filled in order, so a row that sets name must also spell out refusal, as
  // the "empty name" and NUL rows do with "".
  std::string name = "echo";  // the call's name
};

TEST(PageMessage, CallsAndRefusals) {
  const MessageCase cases[] = {
      {"no object", {false, std::nullopt, false, std::nullopt}, std::nullopt, "Invalid command message"},
      {"no text cmd", {true, std::nullopt, true, "{}"}, std::nullopt, "Invalid command message"},
      {"no args", {true, R"("echo")", false, std::nullopt}, json::object()},
      {"object args",
       {true, R"("echo")", true, R"({"a":[1,"x",null],"s":"é"})"},
       json{{"a", {1, "x", nullptr}}, {"s", "é"}}},
      {"empty name", {true, R"("")", true, "{}"}, json::object(), "", ""},
      {"escaped name", {true, R"("ech\u006f")", true, "{}"}, json::object()},
      {"paired surrogates", {true, R"("echo\ud83c\udfa4")", true, "{}"}, json::object(), "", "echo🎤"},
      {"NUL kept for the shell to refuse",
       {true, R"("echo\u0000x")", true, "{}"},
       json::object(),
       "",
       std::string("echo\0x", 6)},
      {"lone high surrogate", {true, R"("get_usage\ud800")", true, "{}"}, std::nullopt, "Invalid command message"},
      {"lone low surrogate", {true, R"("get_\udc00usage")", true, "{}"}, std::nullopt, "Invalid command message"},
      {"high surrogate before a letter",
       {true, R"("echo\ud800x")", true, "{}"},
       std::nullopt,
       "Invalid command message"},
      {"reversed pair", {true, R"("echo\udfa4\ud83c")", true, "{}"}, std::nullopt, "Invalid command message"},
      {"cmd that is no JSON text", {true, R"("echo)", true, "{}"}, std::nullopt, "Invalid command message"},
      {"array args", {true, R"("echo")", true, "[1,2]"}, std::nullopt, "Invalid command arguments"},
      {"text args", {true, R"("echo")", true, "\"x\""}, std::nullopt, "Invalid command arguments"},
      {"unwritable args", {true, R"("echo")", true, std::nullopt}, std::nullopt, "Invalid command arguments"},
      {"broken JSON", {true, R"("echo")", true, "{\"a\":"}, std::nullopt, "Invalid command arguments"},
  };
  for (const auto& c : cases) {
    auto call = qm::platform::parse_page_message("main", c.message);
    // An empty args selects the refusal branch; the call's value is never read there.
    if (!c.args) {
      ASSERT_FALSE(call) << c.what;
      EXPECT_EQ(call.error().text(), c.refusal) << c.what;
      continue;
    }
    // gtest only evaluates the streamed message when the assertion fails, so call.error() is read
    // only on a failed call.
    ASSERT_TRUE(call) << c.what << ": " << call.error().text();
    EXPECT_EQ(call->window, "main") << c.what;
    EXPECT_EQ(call->name, c.name) << c.what;
    EXPECT_EQ(call->args, *c.args) << c.what;
    // Each accepted row here expects local to be true.
    EXPECT_TRUE(call->local) << c.what;
  }
}

}  // namespace
