// The built-in "plugin:" commands, served by the in-memory shell through the shared table.
#include "platform/builtin_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/app_context.h"
#include "context/permissions.h"
#include "core/overlay_precreate.h"
#include "platform/fake/fake_autostart.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_web_shell.h"

namespace {

using qm::platform::fake::FakeWebShell;
using json = nlohmann::json;

// Every row can be called by a page: its key is granted.
TEST(BuiltinCommands, EveryRowIsGranted) {
  // The set holds string_views into granted, which stays alive for the whole test.
  const auto granted = qm::context::allowed_plugin_commands();
  const std::set<std::string_view> keys(granted.begin(), granted.end());
  // A row added to the builtin table without a matching grant fails here under its own name.
  for (const auto& row : qm::platform::builtin_commands()) EXPECT_TRUE(keys.count(row.name)) << row.name;
}

// Runs the fake shell once per test with the generated context's config. The tests then call into
// both the "main" and "recording" windows after run has returned.
class FakeShellBuiltins : public ::testing::Test {
 protected:
  FakeWebShell shell;

  void SetUp() override {
    auto ctx = qm::context::build_generated_context();
    auto config = ctx.shell_config();
    // The setup gets the shell as its WebShell interface. The quit lambda captures the fixture's
    // shell by reference.
    config.setup = [&](qm::platform::WebShell& s) -> qm::Status {
      // A failed precreation becomes the setup's status and the quit is never posted.
      if (auto st = qm::core::precreate_recording_window(s); !st) return st;
      // The quit is queued rather than called, so it runs on the loop after setup has returned.
      s.post([&] { shell.quit(0); });
      return {};
    };
    auto r = shell.run(std::move(config));
    ASSERT_TRUE(r) << r.error().text();
  }
};

struct AnswerCase {
  const char* window;
  const char* name;
  json args;
  json answer;
};

TEST_F(FakeShellBuiltins, Answers) {
  // Row order matters: event|listen answers 1 for main and then 2 for recording, so the ids come
  // from one counter across windows. The unlisten row frees id 1, the one main received.
  const AnswerCase cases[] = {
      {"main", "plugin:app|name", json::object(), "Quillmoran"},
      {"main", "plugin:app|version", json::object(), "0.2.9"},
      {"recording", "plugin:app|identifier", json::object(), "dev.quillmoran.app"},
      {"main", "plugin:event|listen", json::object(), 1},
      {"recording", "plugin:event|listen", json::object(), 2},
      {"main", "plugin:event|unlisten", {{"event", "x"}, {"eventId", 1}}, nullptr},
      {"main", "plugin:window|title", json::object(), "Quillmoran"},
      {"recording", "plugin:window|title", json::object(), "Recording"},
      {"main", "plugin:window|is_decorated", json::object(), false},
      {"recording", "plugin:window|is_resizable", json::object(), false},
      {"recording", "plugin:window|is_always_on_top", json::object(), true},
      {"main", "plugin:window|is_maximizable", json::object(), true},
      {"main", "plugin:window|is_minimizable", json::object(), true},
      {"main", "plugin:window|is_closable", json::object(), true},
      {"main", "plugin:window|scale_factor", json::object(), 1},
      {"main", "plugin:window|inner_size", json::object(), {{"width", 880}, {"height", 640}}},
      {"recording", "plugin:window|outer_size", json::object(), {{"width", 280}, {"height", 50}}},
      {"main", "plugin:window|is_visible", json::object(), true},
      {"recording", "plugin:window|is_visible", json::object(), false},
      {"main", "plugin:window|is_focused", json::object(), true},
      {"recording", "plugin:window|set_shadow", {{"value", false}}, nullptr},
      {"main", "plugin:window|start_dragging", json::object(), nullptr},
  };
  for (const auto& c : cases) {
    // No fourth argument is passed here, unlike the call in Refusals that passes false and is
    // refused as not coming from the application's own page.
    auto r = shell.call(c.window, c.name, c.args);
    ASSERT_TRUE(r) << c.window << " " << c.name << ": " << r.error().text();
    EXPECT_EQ(r.value(), c.answer) << c.window << " " << c.name;
  }
}

TEST_F(FakeShellBuiltins, Refusals) {
  // Each line shows one refusal and its exact text: a command with no row in this shell, an event
  // that is not a string, a command not granted, arguments that are an array, and a page that is
  // not local.
  EXPECT_EQ(shell.call("main", "plugin:image|from_path", {{"path", "/etc/passwd"}}).error().text(),
            "plugin:image|from_path is not supported by this shell");
  EXPECT_EQ(shell.call("main", "plugin:event|emit", {{"event", 7}}).error().text(), "Missing event name");
  EXPECT_EQ(shell.call("main", "plugin:window|set_title", {{"title", "x"}}).error().text(),
            "Command plugin:window|set_title not allowed");
  EXPECT_EQ(shell.call("main", "plugin:app|name", json::array({1})).error().text(), "Invalid command arguments");
  EXPECT_EQ(shell.call("main", "plugin:app|name", {}, false).error().text(),
            "Commands are only answered for the application's own pages");
}

TEST_F(FakeShellBuiltins, WindowOperations) {
  ASSERT_TRUE(shell.call("main", "plugin:window|internal_toggle_maximize"));
  // Each toggle flips the maximized state, so two toggles return main to unmaximized.
  EXPECT_EQ(shell.call("main", "plugin:window|is_maximized").value(), true);
  ASSERT_TRUE(shell.call("main", "plugin:window|internal_toggle_maximize"));
  EXPECT_EQ(shell.call("main", "plugin:window|is_maximized").value(), false);
  // The overlay cannot be resized, so it is never maximized.
  ASSERT_TRUE(shell.call("recording", "plugin:window|internal_toggle_maximize"));
  EXPECT_EQ(shell.call("recording", "plugin:window|is_maximized").value(), false);

  ASSERT_TRUE(shell.call("recording", "plugin:window|show"));
  EXPECT_TRUE(shell.visible("recording"));
  EXPECT_EQ(shell.call("recording", "plugin:window|is_focused").value(), false);  // it never takes the focus
  // Closing main hides it, and a hidden window reports no focus.
  ASSERT_TRUE(shell.call("main", "plugin:window|close"));
  EXPECT_FALSE(shell.visible("main"));
  EXPECT_EQ(shell.call("main", "plugin:window|is_focused").value(), false);
  ASSERT_TRUE(shell.call("recording", "plugin:window|hide"));
  EXPECT_FALSE(shell.visible("recording"));
  // Minimize is still answered for main after it was hidden by the close above.
  ASSERT_TRUE(shell.call("main", "plugin:window|minimize"));
}

// The page's own close button (close or hide of its window) makes the program's close choice.
TEST(BuiltinCommands, PageCloseFollowsTheProgramsCloseChoice) {
  FakeWebShell shell;
  auto ctx = qm::context::build_generated_context();
  auto config = ctx.shell_config();
  // Main minimizes and any other label hides. The loop below shows that both the page's hide and
  // its close follow this choice for main.
  config.close_action = [](std::string_view label) {
    return label == "main" ? qm::platform::CloseAction::minimize : qm::platform::CloseAction::hide;
  };
  config.setup = [&](qm::platform::WebShell& s) -> qm::Status {
    if (auto st = qm::core::precreate_recording_window(s); !st) return st;
    s.post([&] { shell.quit(0); });
    return {};
  };
  ASSERT_TRUE(shell.run(std::move(config)));
  // Recording is shown first so that its hide at the end is a real change of visibility.
  ASSERT_TRUE(shell.call("recording", "plugin:window|show"));
  for (const char* name : {"plugin:window|hide", "plugin:window|close"}) {
    ASSERT_TRUE(shell.call("main", name)) << name;
    EXPECT_TRUE(shell.visible("main")) << name << " hid main";
    EXPECT_TRUE(shell.minimized("main")) << name;
  }
  ASSERT_TRUE(shell.call("recording", "plugin:window|hide"));
  EXPECT_FALSE(shell.visible("recording"));
  // Recording took the hide choice, so it is hidden but not minimized.
  EXPECT_FALSE(shell.minimized("recording"));
}

TEST_F(FakeShellBuiltins, EmitReachesEveryPage) {
  // Emits from both windows land in one list in call order. The plain emit has an empty via, and
  // emit_to without a payload records null.
  ASSERT_TRUE(shell.call("recording", "plugin:event|emit", {{"event", "from_page"}, {"payload", {{"a", 1}}}}));
  ASSERT_TRUE(shell.call("main", "plugin:event|emit_to", {{"event", "bare"}}));
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].via, "");
  EXPECT_EQ(events[0].name, "from_page");
  EXPECT_EQ(events[0].payload, (json{{"a", 1}}));
  EXPECT_EQ(events[1].name, "bare");
  EXPECT_EQ(events[1].payload, nullptr);
}

// A registered handler for a key goes before the table's row.
TEST_F(FakeShellBuiltins, RegisteredHandlerWins) {
  // The handler answers with the calling window's label. Without it, the table's set_shadow row
  // answers null, as in Answers.
  shell.register_plugin_command("plugin:window|set_shadow",
                                [](const qm::platform::CommandCall& c, qm::platform::CommandReply reply) {
                                  reply(json("registered " + c.window));
                                });
  EXPECT_EQ(shell.call("recording", "plugin:window|set_shadow").value(), "registered recording");
}

// The facilities the program registers in the shared state: start at login, restart, updater.
TEST_F(FakeShellBuiltins, FacilityRowsRefuseUntilRegistered) {
  // Each of these rows needs a facility in the shell's shared state. With none registered, every
  // one refuses with text containing "not available".
  for (const char* name : {"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
                           "plugin:process|restart", "plugin:updater|check", "plugin:updater|install"}) {
    auto r = shell.call("main", name);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().text().find("not available"), std::string::npos) << name << ": " << r.error().text();
  }
}

TEST_F(FakeShellBuiltins, StartAtLogin) {
  auto login = std::make_shared<qm::platform::fake::FakeAutostart>();
  // The fake starts disabled, which is what the first is_enabled checks.
  ASSERT_TRUE(shell.shared_state().manage<qm::platform::Autostart>(login));
  EXPECT_EQ(shell.call("main", "plugin:autostart|is_enabled").value(), false);
  EXPECT_EQ(shell.call("main", "plugin:autostart|enable").value(), nullptr);
  EXPECT_EQ(shell.call("main", "plugin:autostart|is_enabled").value(), true);
  // From here on, writes fail with this text until fail_writes("") clears it.
  login->fail_writes("disk full");
  auto refused = shell.call("main", "plugin:autostart|disable");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("disk full"), std::string::npos) << refused.error().text();
  // The refused disable leaves the stored state at enabled.
  EXPECT_EQ(shell.call("main", "plugin:autostart|is_enabled").value(), true) << "a refused write changed the state";
  login->fail_writes("");
  EXPECT_EQ(shell.call("main", "plugin:autostart|disable").value(), nullptr);
  EXPECT_EQ(shell.call("main", "plugin:autostart|is_enabled").value(), false);
}

TEST_F(FakeShellBuiltins, RestartRunsTheHooksAndAFailureIsARefusal) {
  auto process = std::make_shared<qm::platform::fake::FakeProcess>();
  std::vector<std::string> order;
  // One hook pair: the first lambda runs before the exec and the second after a failed one.
  process->on_restart([&] { order.push_back("before"); }, [&] { order.push_back("back"); });
  ASSERT_TRUE(shell.shared_state().manage<qm::platform::Process>(process));
  process->fail_exec("exec failed");
  auto failed = shell.call("main", "plugin:process|restart");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("exec failed"), std::string::npos) << failed.error().text();
  // A failed exec runs the before hook and then its undo.
  EXPECT_EQ(order, (std::vector<std::string>{"before", "back"}));
  process->fail_exec("");
  EXPECT_TRUE(shell.call("main", "plugin:process|restart"));
  // Only the successful restart is counted, so the failed attempt above does not add to
  // restarts().
  EXPECT_EQ(process->restarts(), 1);
}

TEST_F(FakeShellBuiltins, UpdaterCallsGoToTheFacilityWithTheirOperation) {
  auto updater = std::make_shared<qm::platform::UpdaterFacility>();
  std::vector<std::string> ops;
  // The facility receives the text after "plugin:updater|" as op and the page's args unchanged.
  // Its reply becomes the command's answer.
  updater->call = [&](std::string_view op, const json& args, qm::platform::CommandReply reply) {
    ops.emplace_back(op);
    reply(json{{"op", op}, {"args", args}});
  };
  ASSERT_TRUE(shell.shared_state().manage<qm::platform::UpdaterFacility>(updater));
  for (const char* op : {"check", "download", "install", "download_and_install"}) {
    auto r = shell.call("main", std::string("plugin:updater|") + op, {{"rid", 3}});
    ASSERT_TRUE(r) << op << ": " << r.error().text();
    EXPECT_EQ(r.value(), (json{{"op", op}, {"args", {{"rid", 3}}}}));
  }
  // Each of the four operations reached the facility once.
  EXPECT_EQ(ops.size(), 4u);
}

}  // namespace
