/*
 * Tests the hidden recording overlay against the fake shell: where it is placed on the primary
 * monitor, the options it is created with, how a creation failure is passed on, and what reset and
 * hide do to it. The last two tests exercise the fake shell's run itself: declared windows exist
 * before setup, setup can end the run or fail it, and calls are checked by command name and
 * calling window. Each test builds its own FakeWebShell, so no window or event carries over
 * between them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "context/app_context.h"
#include "context/permissions.h"
#include "core/overlay_precreate.h"
#include "core/overlay_window.h"
#include "platform/fake/fake_web_shell.h"

namespace {

using qm::platform::MonitorSize;
using qm::platform::fake::FakeWebShell;

// A monitor size, or none, and the top-left corner the overlay must get on it.
struct PlaceCase {
  std::optional<MonitorSize> monitor;
  int x, y;
};

TEST(PrecreateRecordingWindow, PlacedOnThePrimaryMonitor) {
  // The rows fit x = (width − 280) / 2, with 280 the overlay width checked in Options, and y = 82%
  // of the height with the fraction dropped: (1920 − 280) / 2 = 820 and 1080 × 0.82 = 885.6 → 885;
  // a 200-wide monitor gives (200 − 280) / 2 = −40, so x may go negative. With no monitor known
  // the position is still set, at 0, 0.
  const PlaceCase cases[] = {
      {MonitorSize{1920, 1080}, 820, 885},
      {MonitorSize{1366, 768}, 543, 629},
      {MonitorSize{1280, 800}, 500, 656},
      {MonitorSize{200, 100}, -40, 82},
      {std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    FakeWebShell shell;
    shell.set_primary_monitor(c.monitor);
    ASSERT_TRUE(qm::core::precreate_recording_window(shell));
    auto w = shell.window("recording");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->position);
    EXPECT_EQ(w->position->x, c.x);
    EXPECT_EQ(w->position->y, c.y);
    // The position is explicit, so centring must stay off or it would override the computed
    // corner.
    EXPECT_FALSE(w->center);
  }
}

TEST(PrecreateRecordingWindow, Options) {
  FakeWebShell shell;
  qm::log::Capture capture;
  ASSERT_TRUE(qm::core::precreate_recording_window(shell));
  // The log line is matched whole, target and level included.
  EXPECT_TRUE(capture.contains("[quillmoran_lib][INFO] Pre-creating recording window (hidden)"));
  auto w = shell.window("recording");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->page, "recording.html");
  EXPECT_EQ(w->title, "Recording");
  EXPECT_EQ(w->width, 280);
  EXPECT_EQ(w->height, 50);
  EXPECT_FALSE(w->resizable);
  EXPECT_FALSE(w->decorations);
  EXPECT_TRUE(w->always_on_top);
  EXPECT_TRUE(w->skip_taskbar);
  EXPECT_FALSE(w->shadow);
  EXPECT_TRUE(w->transparent);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->accept_focus);
  EXPECT_FALSE(w->focus);
  EXPECT_EQ(w->browser_args, std::vector<std::string>{"--disable-lcd-text"});
  // Creation leaves the window hidden and emits nothing; showing is left to reset.
  EXPECT_FALSE(shell.visible("recording"));
  EXPECT_TRUE(shell.events().empty());
}

// The shell's error text comes back unchanged, and a failed creation leaves no recording window
// registered.
TEST(PrecreateRecordingWindow, FailureGivesTheShellsText) {
  FakeWebShell shell;
  shell.fail_create("no display");
  auto s = qm::core::precreate_recording_window(shell);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no display");
  EXPECT_FALSE(shell.has_window("recording"));
}

TEST(PrecreateRecordingWindow, ResetShowsAndHideHides) {
  FakeWebShell shell;
  // With no window yet, reset still succeeds and neither emits nor creates anything.
  EXPECT_TRUE(qm::core::reset_recording_window(shell));  // before creation: nothing
  EXPECT_TRUE(shell.events().empty());
  ASSERT_TRUE(qm::core::precreate_recording_window(shell));
  ASSERT_TRUE(qm::core::reset_recording_window(shell));
  // Once the window exists, one reset emits exactly one recording_reset through that window and
  // makes it visible.
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].via, "recording");
  EXPECT_EQ(shell.events()[0].name, "recording_reset");
  EXPECT_TRUE(shell.visible("recording"));
  qm::core::hide_recording_window(shell);
  EXPECT_FALSE(shell.visible("recording"));
}

// Command replies come from a detached thread, so call must wait for a reply that arrives after
// the handler has already returned.
TEST(FakeWebShell, RunsDeclaredWindowsSetupAndChecks) {
  FakeWebShell shell;
  auto ctx = qm::context::build_generated_context();
  auto config = ctx.shell_config();
  config.commands = [](const qm::platform::CommandCall& c, qm::platform::CommandReply reply) {
    std::thread([reply, name = c.name] { reply(nlohmann::json(name)); }).detach();
  };
  config.setup = [&](qm::platform::WebShell& s) -> qm::Status {
    EXPECT_TRUE(s.has_window("main"));
    if (auto st = qm::core::precreate_recording_window(s); !st) return st;
    // The quit is posted rather than called, so it runs after setup returns, and its code 3
    // becomes run's value.
    s.post([&] { shell.quit(3); });
    return {};
  };
  auto r = shell.run(std::move(config));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), 3);
  EXPECT_TRUE(shell.visible("main"));
  EXPECT_EQ(shell.window("main")->width, 880);

  EXPECT_EQ(shell.call("recording", "get_settings").value(), "get_settings");
  EXPECT_EQ(shell.call("main", "plugin:app|version").value(), "0.2.9");
  // These calls are refused by the fake shell itself, before they reach the commands handler.
  EXPECT_FALSE(shell.call("main", "plugin:log|log"));
  EXPECT_FALSE(shell.call("recording", "plugin:process|exit"));
  EXPECT_FALSE(shell.call("main", "plugin:window|title", {}, false));
  ASSERT_TRUE(shell.show_window("recording"));
  // A name with a NUL in it names no command, whatever comes before the NUL.
  for (const std::string& cut : {std::string("get_settings\0", 13), std::string("plugin:window|hide\0x", 20)}) {
    auto refused = shell.call("recording", cut);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Invalid command message");
  }
  // The refused NUL-suffixed hide left the window as it was.
  EXPECT_TRUE(shell.visible("recording"));
  ASSERT_TRUE(shell.call("recording", "plugin:window|hide"));
  // The hide plugin command acts on the calling window only.
  EXPECT_FALSE(shell.visible("recording"));
  EXPECT_TRUE(shell.visible("main"));
}

// An error from setup becomes run's error with its text unchanged.
TEST(FakeWebShell, SetupFailureEndsTheRun) {
  FakeWebShell shell;
  qm::platform::ShellConfig config;
  config.setup = [](qm::platform::WebShell&) -> qm::Status { return qm::Error("Failed to register hotkey: x"); };
  auto r = shell.run(std::move(config));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to register hotkey: x");
}

}  // namespace
