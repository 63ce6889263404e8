// The real program's main window under the headless desktop: its page, the real bridge and the
// stores, the microphone meter fed by the level monitor, hiding on close and the tray bringing it back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fixtures/desktop.h"
#include "fixtures/program_env.h"
#include "fixtures/program_probe.h"
#include "fixtures/run_command.h"
#include "store/paths.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#undef None
#undef Status

#include "fixtures/wm_close.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::map_state;
using qm::testing::ProgramRun;
using qm::testing::pump_until;
using qm::testing::request_close;

const auto& kEnv = qm::testing::add_program_env("program-window");

// The text of the element with this data-testid on the main page ("" when it is not there).
std::string text_of(ProgramRun& p, const std::string& test_id) {
  return qm::testing::page_text(p, "[data-testid=\"" + test_id + "\"]");
}

class ProgramWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qm::testing::no_display()) GTEST_SKIP() << *why;
    watcher_ = std::make_unique<qm::testing::TestWatcher>();
    ASSERT_TRUE(watcher_->take_name());
  }
  void TearDown() override {
    if (p_ && p_->running()) {
      std::string error;
      EXPECT_TRUE(p_->exit_from_tray(*watcher_, &error)) << error;
      EXPECT_EQ(p_->wait_exit(20s), 0) << p_->err();
    }
    if (p_) {
      EXPECT_EQ(p_->sanitizer_report(), "");
    }
  }
  ProgramRun& start(const std::string& tag, const json& usage, const json& history) {
    p_ = std::make_unique<ProgramRun>(kEnv.dir() / tag);
    if (!usage.is_null()) p_->write_data("usage.json", usage.dump());
    if (!history.is_null()) p_->write_data("history.json", history.dump());
    p_->start(QM_PROBE);
    return *p_;
  }

  std::unique_ptr<qm::testing::TestWatcher> watcher_;
  std::unique_ptr<ProgramRun> p_;
};

TEST_F(ProgramWindow, HomePageShowsTheStoresAndTheBridgeAnswersFromThem) {
  const auto today = qm::store::current_day();
  const json usage = {{"totalTranscriptions", 1234},
                      {"todayTranscriptions", 3},
                      {"todayDay", today},
                      {"totalCharacters", 45678},
                      {"totalDurationSecs", 3725}};
  // Recent entries: start-up prunes the ones older than the retention.
  const auto now = qm::store::unix_now();
  const json history = {
      {"entries",
       json::array({{{"id", 1}, {"text", "first words"}, {"durationSecs", 1.5}, {"createdAt", now - 120}},
                    {{"id", 2}, {"text", "<b>second</b>"}, {"durationSecs", 2.0}, {"createdAt", now - 60}}})}};
  ProgramRun& p = start("home", usage, history);
  ASSERT_TRUE(p.wait_ready()) << p.err();

  // The command through the page's own bridge answers the store's counters.
  auto r = p.invoke("get_usage");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, usage);
  r = p.invoke("get_history");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.value.is_array()) << r.value;
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0]["text"], "<b>second</b>") << "newest first";
  // A name the dispatcher does not know is refused through the same path.
  r = p.invoke("no_such_command");
  EXPECT_FALSE(r.ok);

  // The home page's cards show the same counters, formatted.
  EXPECT_TRUE(pump_until([&] { return text_of(p, "stat-total").find("1234") != std::string::npos; }, 10s))
      << text_of(p, "stat-total");
  EXPECT_NE(text_of(p, "stat-today").find('3'), std::string::npos) << text_of(p, "stat-today");
  EXPECT_NE(text_of(p, "stat-chars").find("45.7K"), std::string::npos) << text_of(p, "stat-chars");
  EXPECT_NE(text_of(p, "stat-time").find("1h 2m"), std::string::npos) << text_of(p, "stat-time");
  EXPECT_EQ(p.read_json("usage.json"), usage) << "showing the counters changed them";
}

TEST_F(ProgramWindow, SettingFromThePageReachesTheFile) {
  ProgramRun& p = start("setting", nullptr, nullptr);
  ASSERT_TRUE(p.wait_ready()) << p.err();
  EXPECT_FALSE(p.has_data("settings.json"));

  // The settings dialog, opened from the user menu, and the post-processing switch turned on there.
  auto r = p.eval("main", R"(
    document.querySelector('[data-testid="user-menu"] button[aria-label]').click();
    for (let i = 0; i < 200 && !document.querySelector('[data-testid="switch-postprocess"]'); i++)
      await new Promise((ok) => setTimeout(ok, 25));
    const on = document.querySelector('[data-testid="switch-postprocess"] [role="radio"][aria-checked="false"]');
    if (!on) return "no switch";
    on.click();
    return "clicked";)");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value, "clicked");
  ASSERT_TRUE(pump_until(
      [&] {
        const json s = p.read_json("settings.json");
        return s.is_object() && s.value("post_process", false);
      },
      10s))
      << p.read_data("settings.json");
  EXPECT_TRUE(pump_until(
      [&] {
        auto v = p.eval("main", "return document.querySelector('[data-testid=\"switch-postprocess\"]')?.dataset.value");
        return v.ok && v.value == "true";
      },
      5s));
  const json settings = p.read_json("settings.json");
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings.value("hotkey", ""), "Ctrl+Shift+KeyV") << "the other settings are kept";
  EXPECT_TRUE(settings.contains("desktop_token"));
  r = p.invoke("get_settings");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["post_process"], true);
}

TEST_F(ProgramWindow, CloseHidesMainAndTheTrayBringsTheSamePageBack) {
  ProgramRun& p = start("close", nullptr, nullptr);
  ASSERT_TRUE(p.wait_ready()) << p.err();
  auto w = p.window("main");
  ASSERT_TRUE(w.ok) << w.error;
  ASSERT_TRUE(w.value["xid"].is_number()) << w.value;
  const auto xid = w.value["xid"].get<unsigned long>();
  ASSERT_TRUE(pump_until([&] { return map_state(xid) == IsViewable; }, 10s));
  // A mark on the page: the page that comes back is the same document, not a new load.
  ASSERT_TRUE(p.eval("main", "window.__mark = 41; return true").ok);

  request_close(xid);
  EXPECT_TRUE(pump_until([&] { return map_state(xid) == IsUnmapped; }, 10s)) << map_state(xid);
  EXPECT_TRUE(p.running()) << "the close request ended the program";
  EXPECT_EQ(p.window("main").value["visible"], false);

  std::string error;
  ASSERT_TRUE(p.activate_tray(*watcher_, &error)) << error;
  EXPECT_TRUE(pump_until([&] { return map_state(xid) == IsViewable; }, 10s)) << map_state(xid);
  EXPECT_TRUE(p.wait_log("Tray icon left-clicked", 5s));
  auto mark = p.eval("main", "return window.__mark + 1");
  ASSERT_TRUE(mark.ok) << mark.error;
  EXPECT_EQ(mark.value, 42);
  EXPECT_TRUE(p.eval("main", "return !!document.querySelector('[data-testid=\"home-page\"]')").value == true);
}

// An update file that an interrupted download left beside the program is gone once it has started;
// a file that only looks like one stays.
TEST_F(ProgramWindow, StartUpRemovesUpdateFilesLeftBesideTheProgram) {
  const fs::path program(QM_PROBE);
  const std::string prefix = "." + program.filename().string() + ".update-";
  const fs::path stale = program.parent_path() / (prefix + "Xq7Lm2");
  const fs::path other = program.parent_path() / (prefix + "notours");
  std::ofstream(stale) << "partial";
  std::ofstream(other) << "kept";
  ProgramRun& p = start("stale-update", nullptr, nullptr);
  const bool ready = p.wait_ready();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
  fs::remove(stale);
  fs::remove(other);
  ASSERT_TRUE(ready) << p.err();
}

}  // namespace
