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
  std::optional<json> args;  // the call's arguments; none: refused with `refusal`
  const char* refusal = "";
};

TEST(PageMessage, CallsAndRefusals) {
  const MessageCase cases[] = {
      {"no object", {false, std::nullopt, false, std::nullopt}, std::nullopt, "Invalid command message"},
      {"no text cmd", {true, std::nullopt, true, "{}"}, std::nullopt, "Invalid command message"},
      {"no args", {true, "echo", false, std::nullopt}, json::object()},
      {"object args",
       {true, "echo", true, R"({"a":[1,"x",null],"s":"é"})"},
       json{{"a", {1, "x", nullptr}}, {"s", "é"}}},
      {"empty name", {true, "", true, "{}"}, json::object()},
      {"array args", {true, "echo", true, "[1,2]"}, std::nullopt, "Invalid command arguments"},
      {"text args", {true, "echo", true, "\"x\""}, std::nullopt, "Invalid command arguments"},
      {"unwritable args", {true, "echo", true, std::nullopt}, std::nullopt, "Invalid command arguments"},
      {"broken JSON", {true, "echo", true, "{\"a\":"}, std::nullopt, "Invalid command arguments"},
  };
  for (const auto& c : cases) {
    auto call = qm::platform::parse_page_message("main", c.message);
    if (!c.args) {
      ASSERT_FALSE(call) << c.what;
      EXPECT_EQ(call.error().text(), c.refusal) << c.what;
      continue;
    }
    ASSERT_TRUE(call) << c.what << ": " << call.error().text();
    EXPECT_EQ(call->window, "main") << c.what;
    EXPECT_EQ(call->name, *c.message.cmd) << c.what;
    EXPECT_EQ(call->args, *c.args) << c.what;
    EXPECT_TRUE(call->local) << c.what;
  }
}

}  // namespace
