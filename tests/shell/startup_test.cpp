// The start-up hook on the in-memory platform: the settings it reads, the history it prunes and
// the steps whose failure ends the start-up.
#include "shell/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "core/app.h"
#include "core/engine.h"
#include "core/engine_timings.h"
#include "core/hotkey_binding.h"
#include "core/ws_client.h"
#include "fixtures/eventually.h"
#include "fixtures/platform_rig.h"
#include "fixtures/test_certs.h"
#include "fixtures/ws_test_service.h"
#include "platform/fake/fake_web_shell.h"
#include "shell/dispatcher.h"
#include "store/history.h"
#include "system/hotkey.h"
#include "system/tray.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::read_file;
using qm::testing::write_file;
namespace platform = qm::platform;
namespace store = qm::store;

constexpr std::uint64_t kNow = 1'750'000'000;
constexpr std::uint64_t kDay = 86400;

// One start of the program on fresh fakes: its data folder, the shell, what it logged.
class Start {
 public:
  Start() {
    rig_.clock->set_unix(static_cast<double>(kNow));
    mic_ = rig_.audio_host->add_device("Mic", platform::InputConfig{1, 16000, platform::SampleFormat::F32});
  }
  ~Start() {
    // The background start-up (started right before the overlay) has ended before the fakes go; the
    // icon does not outlive its shell.
    if (cap_.contains("Pre-creating recording window"))
      (void)qm::testing::eventually([&] { return cap_.contains("All components initialized"); }, 10s);
    end_keepalive();
    qm::system::drop_tray();
    qm::log::init(std::nullopt);
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  qm::testing::PlatformRig& rig() { return rig_; }
  platform::fake::FakeInputDevice& mic() { return *mic_; }
  platform::fake::FakeWebShell& shell() { return *shell_; }
  qm::log::Capture& log() { return cap_; }
  fs::path dir() const { return rig_.root() / "data" / "dev.quillmoran.app"; }

  // Runs the shell with setup_app as its start-up hook (after `before`, on the main thread); the
  // shell ends as soon as the hook has returned. The hook's error, or the exit code.
  // The standby connection's task ends with its start: one still connecting when the process ends
  // races OpenSSL's clean-up at exit.
  void end_keepalive() {
    auto shared = shell_->shared_state().get<qm::core::SharedApp>();
    if (!shared) return;
    std::shared_ptr<qm::core::EngineShared> engine;
    {
      std::lock_guard lock(shared->mu);
      if (shared->app) engine = shared->app->engine();
    }
    if (!engine) return;
    engine->keepalive_quit = true;
    // The task holds the engine until it returns; then the application object and this are left.
    EXPECT_TRUE(qm::testing::eventually([&] { return engine.use_count() <= 2; }, 10s))
        << "the keep-alive task did not end";
  }

  qm::Result<int> run(const std::function<void()>& before = {}) {
    platform::ShellConfig config;
    platform::WindowOptions main;
    main.label = "main";
    config.windows = {main};
    config.commands = [shell = shell_.get()](const platform::CommandCall& call, platform::CommandReply reply) {
      qm::shell::dispatch_command(*shell, call, std::move(reply));
    };
    config.setup = [this, before](platform::WebShell& s) {
      if (before) before();
      qm::shell::StartupDeps deps;
      deps.tray_icon = {{0, 0, 0, 255}, 1, 1};
      deps.version = "0.2.9";
      deps.with_updater = false;
      return qm::shell::setup_app(s, shell_, deps);
    };
    shell_->post([this] { shell_->quit(0); });
    return shell_->run(std::move(config));
  }

  // Every file of the data folder with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir())) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir()))
      if (e.is_regular_file() && e.path().parent_path().filename() != "logs")
        out[fs::relative(e.path(), dir()).string()] = read_file(e.path());
    return out;
  }

 private:
  qm::testing::PlatformRig rig_{"startup"};
  std::shared_ptr<platform::fake::FakeInputDevice> mic_;
  std::shared_ptr<platform::fake::FakeWebShell> shell_ = std::make_shared<platform::fake::FakeWebShell>();
  qm::log::Capture cap_;
};

class Startup : public ::testing::Test {
 protected:
  // The standby connection of each start talks to a service of the test's own, and its task looks
  // at its end flag every 50 ms.
  void SetUp() override {
    qm::core::set_ws_endpoint(service_.endpoint());
    qm::core::EngineTimings t;
    t.ping_interval = 50ms;
    t.retry_wait = 50ms;
    qm::core::set_timings(t);
  }
  void TearDown() override { qm::core::set_timings(qm::core::EngineTimings{}); }

  qm::testing::WsTestService service_{qm::testing::test_certs()};
};

// A missing or damaged "settings.json": the defaults, nothing said about it, the file left as it is.
TEST_F(Startup, SettingsThatDoNotLoadGiveTheDefaultsAndStayAsTheyAre) {
  const std::vector<std::optional<std::string>> contents = {
      std::nullopt,
      "{",
      "not json at all",
      R"({"hotkey": "Ctrl+Alt+KeyK", "history_retention": "1d", oops)",
      R"({"hotkey": 7, "history_retention": "1d"})",
      "{\"hotkey\": \"Ctrl+Alt+Key\xff\", \"history_retention\": \"1d\"}",
      "",
  };
  for (const auto& text : contents) {
    SCOPED_TRACE(text.value_or("(no file)"));
    Start s;
    if (text) write_file(s.dir() / "settings.json", *text);
    const fs::path history = s.dir() / "history.json";
    store::save_history({{1, "forty days old", 1.0, kNow - 40 * kDay}, {2, "three days old", 1.0, kNow - 3 * kDay}},
                        history);

    auto ran = s.run();
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_TRUE(s.log().contains("[quillmoran_lib][INFO] Settings loaded: hotkey=Ctrl+Shift+KeyV"));
    EXPECT_TRUE(s.log().contains("[quillmoran_lib][INFO] Global hotkey Ctrl+Shift+KeyV registered"));
    EXPECT_TRUE(s.log().contains("App setup complete"));
    EXPECT_FALSE(s.log().contains("settings.json"));
    // The default retention, seven days, pruned the history.
    const auto left = store::load_history(history);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, 2u);
    // Byte for byte, and nothing beside it: no default record written, nothing set aside.
    auto files = s.files();
    files.erase("history.json");
    const auto want =
        text ? std::map<std::string, std::string>{{"settings.json", *text}} : std::map<std::string, std::string>{};
    EXPECT_EQ(files, want);
  }
}

// Start-up prunes the history by the stored retention; only "1d", "7d" and "30d" prune.
TEST_F(Startup, HistoryIsPrunedByTheStoredRetention) {
  struct Row {
    const char* retention;
    std::vector<std::uint64_t> kept;
  };
  const Row rows[] = {
      {"1d", {4}},          {"7d", {3, 4}},     {"30d", {2, 3, 4}},    {"forever", {1, 2, 3, 4}},
      {"7D", {1, 2, 3, 4}}, {"", {1, 2, 3, 4}}, {"1d ", {1, 2, 3, 4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.retention);
    Start s;
    write_file(s.dir() / "settings.json",
               std::string(R"({"hotkey": "Ctrl+Shift+KeyV", "history_retention": ")") + row.retention + "\"}");
    const fs::path history = s.dir() / "history.json";
    store::save_history({{1, "a year old", 1.0, kNow - 365 * kDay},
                         {2, "ten days old", 1.0, kNow - 10 * kDay},
                         {3, "two days old", 1.0, kNow - 2 * kDay},
                         {4, "a minute old", 1.0, kNow - 60}},
                        history);
    const std::string before = read_file(history);

    auto ran = s.run();
    ASSERT_TRUE(ran) << ran.error().text();
    std::vector<std::uint64_t> kept;
    for (const auto& e : store::load_history(history)) kept.push_back(e.id);
    EXPECT_EQ(kept, row.kept);
    if (row.kept.size() == 4) {
      EXPECT_EQ(read_file(history), before);  // nothing dropped, nothing written
    }
  }
}

// The steps whose failure ends the start-up with its text: the shell ends the program with it.
TEST_F(Startup, AFailingStepEndsTheStartUpWithItsText) {
  struct Row {
    const char* step;
    std::function<void(Start&)> arrange;  // before the shell runs
    std::function<void(Start&)> in_hook;  // on the main thread, right before setup_app
    std::string text;
    bool tray_made;
    bool overlay_made;
  };
  const std::vector<Row> rows = {
      {"hotkey",
       [](Start& s) { write_file(s.dir() / "settings.json", R"({"hotkey": "KeyV"})"); },
       {},
       "Failed to register hotkey: Hotkey must include at least one modifier key",
       false,
       false},
      {"hotkey",
       [](Start& s) { write_file(s.dir() / "settings.json", R"({"hotkey": "Ctrl+Shift"})"); },
       {},
       "Failed to register hotkey: No key specified in hotkey string",
       false,
       false},
      {"tray",
       [](Start& s) { s.rig().tray->fail_create("No notification area here"); },
       {},
       "No notification area here",
       false,
       false},
      {"overlay",
       {},
       [](Start& s) { s.shell().fail_create("No more windows"); },
       "Failed to pre-create recording window: No more windows",
       true,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step + (": " + row.text));
    Start s;
    if (row.arrange) row.arrange(s);
    auto ran = s.run([&] {
      if (row.in_hook) row.in_hook(s);
    });
    EXPECT_FALSE(ran) << "the start-up went on past the failing step";
    if (ran) continue;
    EXPECT_EQ(ran.error().text(), row.text);
    EXPECT_FALSE(s.log().contains("App setup complete"));
    EXPECT_EQ(s.rig().tray->created(), row.tray_made ? 1 : 0);
    EXPECT_EQ(s.shell().has_window("recording"), row.overlay_made);
    // The steps after the failing one did not run: no commands, no background start-up.
    if (!row.tray_made) {
      EXPECT_EQ(s.shell().shared_state().get<qm::shell::CommandDispatcher>(), nullptr);
      EXPECT_FALSE(s.log().contains("Background init thread started"));
    }
  }
}

// A paste that waits for the user's held keys keeps nothing else waiting: the hotkey listener
// answers the next press as the busy state says, and the commands of the main thread answer at once.
TEST_F(Startup, APasteWaitingForHeldKeysLeavesTheHotkeyAndTheCommandsFree) {
  Start s;
  auto ran = s.run();
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_TRUE(qm::testing::eventually([&] { return s.log().contains("All components initialized"); }, 10s));
  std::atomic<bool> held{false};
  s.rig().key_synth->hold_modifiers([&] { return held.load(); });
  std::mutex pasted_mu;
  std::optional<std::string> pasted;  // what the focused program got
  s.rig().key_synth->on_paste([&] {
    auto text = s.rig().clipboard->fetch();
    std::lock_guard l(pasted_mu);
    pasted = std::move(text);
  });
  // The hotkey manager is process-wide (the first start in this process made it): its events go
  // to this start's listener through the channel the listener took from the rig.
  std::uint32_t id = 0;
  {
    auto* cell = qm::system::hotkey_manager_cell();
    ASSERT_NE(cell, nullptr);
    std::lock_guard lock(cell->mu);
    ASSERT_TRUE(cell->manager->current_hotkey());
    id = cell->manager->current_hotkey()->id;
  }
  auto key = [&](platform::HotkeyState state) { s.rig().hotkeys->send(platform::HotkeyEvent{id, state}); };

  key(platform::HotkeyState::pressed);
  ASSERT_TRUE(qm::testing::eventually([&] { return s.log().contains("Recording started"); }, 5s));
  for (int i = 0; i < 50; ++i) {
    s.mic().deliver(platform::fake::FakeBlock::f32(std::vector<float>(160, 0.1f)));
    std::this_thread::sleep_for(10ms);
  }
  held = true;  // the user keeps Ctrl and Shift down after letting go of V
  key(platform::HotkeyState::released);
  ASSERT_TRUE(qm::testing::eventually(
      [&] {
        auto w = s.rig().clipboard->writes();
        return !w.empty() && w.back() == "hello world";
      },
      10s))
      << "the paste did not begin";
  std::this_thread::sleep_for(100ms);  // well inside the wait for the held keys

  using Clock = std::chrono::steady_clock;
  auto within = [](auto&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  };
  // The natural retry: V tapped again with Ctrl and Shift still down.
  const auto hotkey_took = within([&] {
    key(platform::HotkeyState::pressed);
    ASSERT_TRUE(
        qm::testing::eventually([&] { return s.log().contains("Cannot handle hotkey in state inputting"); }, 3s, 1ms));
  });
  EXPECT_LT(hotkey_took, 100ms) << "the hotkey listener waited for the paste";
  key(platform::HotkeyState::released);

  struct Row {
    const char* command;
    nlohmann::json args;
  };
  const std::vector<Row> rows = {
      {"get_current_state", nlohmann::json::object()}, {"get_ws_status", nlohmann::json::object()},
      {"start_mic_monitor", nlohmann::json::object()}, {"stop_mic_monitor", nlohmann::json::object()},
      {"set_audio_device", {{"device", "Mic"}}},       {"trigger_hotkey", nlohmann::json::object()},
  };
  for (const auto& row : rows) {
    platform::CommandResult answer = qm::Error("no answer");
    const auto took = within([&] { answer = s.shell().call("main", row.command, row.args); });
    EXPECT_TRUE(answer.ok()) << row.command << ": " << answer.error().text();
    EXPECT_LT(took, 100ms) << row.command << " waited for the paste";
    if (std::string(row.command) == "get_current_state" && answer.ok()) {
      EXPECT_EQ(*answer, "inputting");
    }
  }
  EXPECT_TRUE(s.rig().key_synth->log().empty()) << "a key went out while the user held Ctrl and Shift";

  held = false;
  ASSERT_TRUE(qm::testing::eventually([&] { return s.log().contains("Text input complete"); }, 10s));
  ASSERT_TRUE(qm::testing::eventually([&] { return s.log().contains("Full pipeline complete"); }, 5s));
  const std::vector<std::string> keys = {"ctrl_down", "v_click", "ctrl_up"};
  EXPECT_EQ(s.rig().key_synth->log(), keys);
  {
    std::lock_guard l(pasted_mu);
    EXPECT_EQ(pasted, "hello world");
  }
  ASSERT_EQ(store::load_history(s.dir() / "history.json").size(), 1u);
  EXPECT_TRUE(s.shell().call("main", "stop_mic_monitor").ok());
}

}  // namespace
