// The command dispatcher and the local command bodies, called as a page calls them through the
// in-memory web shell, on the rig's in-memory audio host, hotkey facility, URL opener and data folder.
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "audio/level_monitor.h"
#include "common/log.h"
#include "common/process_state.h"
#include "core/runtime.h"
#include "fixtures/platform_rig.h"
#include "platform/audio_host.h"
#include "platform/fake/fake_audio_host.h"
#include "platform/fake/fake_hotkeys.h"
#include "platform/fake/fake_url_opener.h"
#include "platform/fake/fake_web_shell.h"
#include "platform/hotkey.h"
#include "platform/url_opener.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/settings.h"
#include "store/usage.h"
#include "system/hotkey.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::CommandResult;
using platform::fake::FakeBlock;

// Fixed Unix seconds set on the fake clock in every test. Day arithmetic below divides it by
// 86400, so "today" is 19675 (1'700'000'000 / 86400 = 19675.9…, truncated).
constexpr std::uint64_t kNow = 1'700'000'000;

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty string instead of
// an error, so callers compare contents without checking existence first.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Creates the parent folders first, then truncates. Writing to root_/"data" this way leaves a
// regular file where the data folder would go, which several tests use to make later folder
// creation fail.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Polls every 5 ms until the predicate holds or the timeout passes. One last check after the
// deadline means a condition that became true during the final sleep still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 3s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The hotkey manager is process-wide and set once (the first test that needs it fills the cell), so
// every test's rig installs this one hotkey fake, the one the manager's registry came from.
std::shared_ptr<platform::fake::FakeHotkeys> hotkey_fake() {
  static auto fake = std::make_shared<platform::fake::FakeHotkeys>();
  return fake;
}

// Builds the combination in the shape the hotkey fake reports in registered(). The fourth modifier
// is always false here, so results compare equal to what the dispatcher registers for
// Ctrl/Shift/Alt strings.
platform::HotkeyCombo combo(bool ctrl, bool shift, bool alt, std::string code) {
  platform::HotkeyCombo c;
  c.modifiers = platform::Modifiers{ctrl, shift, alt, false};
  c.code = std::move(code);
  return c;
}

// Creates the process-wide manager only if the cell is empty, using a registry from the shared
// fake. It then resets the hotkey to Ctrl+Shift+KeyV, so each test starts from the same registered
// combination whatever earlier tests left behind.
void ensure_hotkey_manager() {
  auto fake = hotkey_fake();
  if (!system::hotkey_manager_cell()) {
    auto registry = fake->create_registry();
    ASSERT_TRUE(registry);
    auto manager = std::make_unique<system::HotkeyManager>(std::move(*registry));
    ASSERT_TRUE(system::set_hotkey_manager_cell(manager));
  }
  ASSERT_TRUE(system::set_hotkey("Ctrl+Shift+KeyV"));
}

// Each test gets a fresh rig with its own root folder, fake clock, URL opener and audio host
// holding two microphones. It also gets a new application object and a dispatcher installed as the
// fake shell's command handler.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    log::init(std::nullopt);
    rig_.emplace("dispatch");
    rig_->install(hotkey_fake());
    root_ = rig_->root();
    clock_ = rig_->clock;
    host_ = rig_->audio_host;
    opener_ = rig_->url_opener;
    clock_->set_unix(static_cast<double>(kNow));
    // Mic A is mono at 16 kHz and is added first, so it is listed first and is the device used
    // when no device is chosen. Mic B is stereo at 48 kHz, which the mix-down checks rely on.
    mic_a_ = host_->add_device("Mic A", platform::InputConfig{1, 16000, platform::SampleFormat::F32});
    mic_b_ = host_->add_device("Mic B", platform::InputConfig{2, 48000, platform::SampleFormat::F32});
    // These atomics are process-wide and outlive a test, so they are put back to known values here
    // and again in TearDown. -1 is also what update_credit_balance stores for a null or missing
    // balance.
    credit_state.store(-1);
    desktop_auth_cancel.store(false);
    mic_monitor_running.store(false);

    state_ = std::make_shared<SharedApp>();
    // The callback given to create accepts every call by returning an empty Status. value()
    // unwraps the created application, which the fixture then owns through SharedApp.
    state_->app = std::move(core::QuillmoranApp::create([](std::string_view) -> Status { return {}; }).value());

    DispatcherDeps deps;
    deps.state = state_;
    // The shell holds the dispatcher: the dispatcher's handles to the shell do not own it.
    deps.app = AppHandlePtr(shell_.get(), [](platform::AppHandle*) {});
    // Task commands, such as the service ones, run their coroutines on this runtime's executor
    // rather than on the caller's thread.
    deps.runtime = runtime_.executor();
    // Anything the dispatcher hands to the main thread goes through the fake shell's queue. It
    // runs only when the shell runs or drains it, which is how the parallel-task test sees answers
    // held back.
    deps.post_to_main = [shell = shell_.get()](std::function<void()> work) { shell->post(std::move(work)); };
    deps.service = service_;
    dispatcher_ = CommandDispatcher::create(std::move(deps));

    // Two windows: "main", which every call() comes from, and a hidden "recording" overlay. The
    // no-credits hotkey test expects its event to arrive via the overlay and the overlay to become
    // visible.
    platform::ShellConfig config;
    platform::WindowOptions main_window;
    main_window.label = "main";
    platform::WindowOptions overlay;
    overlay.label = "recording";
    overlay.page = "recording.html";
    overlay.visible = false;
    config.windows = {main_window, overlay};
    // The shell calls this handler for each command. Names the dispatcher does not claim fall back
    // to the shell's own "Unknown command" refusal.
    config.commands = dispatcher_->handler();
    // The fake shell keeps its configuration once run; the posted quit ends the run at once.
    shell_->post([shell = shell_] { shell->quit(0); });
    ASSERT_TRUE(shell_->run(std::move(config)));
  }

  void TearDown() override {
    // The monitor thread is stopped before the application object is released and before the rig
    // goes away. No meter keeps running into the next test.
    audio::stop_mic_monitor_thread();
    state_->app.reset();
    credit_state.store(-1);
    desktop_auth_cancel.store(false);
    rig_.reset();
  }

  // Goes through the fake shell exactly as a page would, from the "main" window. The shell checks
  // the name and that the arguments are an object before the dispatcher is reached.
  CommandResult call(std::string name, json args = json::object()) {
    return shell_->call("main", std::move(name), std::move(args));
  }

  // Straight to the dispatcher, past the shell's own reading of the call (which refuses
  // arguments that are not an object before any handler sees them).
  CommandResult direct(std::string name, json args) {
    platform::CommandCall c;
    c.window = "main";
    c.name = std::move(name);
    c.args = std::move(args);
    // The promise is held by shared_ptr because the reply callback is copied into the handler and
    // may run after this frame would otherwise have moved it.
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto got = answer->get_future();
    dispatcher_->handler()(c, [answer](CommandResult r) { answer->set_value(std::move(r)); });
    // A handler that never replies turns into a refusal with the text "no answer" after 5 s
    // instead of blocking the test forever.
    if (got.wait_for(5s) != std::future_status::ready) return Error("no answer");
    return got.get();
  }

  // The per-application data folder under the rig's root, where the settings, history and usage
  // stores write their JSON files.
  fs::path dir() const { return root_ / "data" / "dev.quillmoran.app"; }
  fs::path settings_file() const { return dir() / "settings.json"; }
  fs::path history_file() const { return dir() / "history.json"; }
  fs::path usage_file() const { return dir() / "usage.json"; }

  // Every file under the test's folder with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    // Keyed by full path, so comparing two snapshots catches any file created, removed or changed
    // anywhere under the root.
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    return out;
  }

  // Throws if the file is missing or not valid JSON, so it is only called after a write that
  // should have succeeded.
  json settings_json() { return json::parse(read_file(settings_file())); }

  // The payloads of every "mic_level" event in the order the shell received them. The last element
  // is the most recent meter reading.
  std::vector<json> mic_levels() {
    std::vector<json> out;
    for (const auto& e : shell_->events())
      if (e.name == "mic_level") out.push_back(e.payload);
    return out;
  }

  fs::path root_;
  std::optional<qm::testing::PlatformRig> rig_;
  std::shared_ptr<platform::fake::FakeClock> clock_;
  std::shared_ptr<platform::fake::FakeAudioHost> host_;
  std::shared_ptr<platform::fake::FakeInputDevice> mic_a_, mic_b_;
  std::shared_ptr<platform::fake::FakeUrlOpener> opener_;
  std::shared_ptr<platform::fake::FakeWebShell> shell_ = std::make_shared<platform::fake::FakeWebShell>();
  core::Runtime runtime_{2, 1};
  // Default-constructed with no service functions set, so every service command answers "<name> is
  // not available yet".
  ServiceCommands service_;
  std::shared_ptr<SharedApp> state_;
  std::shared_ptr<CommandDispatcher> dispatcher_;
};

// The ASSERT ends only this helper when the call was refused, printing the refusal text so the
// failure shows why.
void expect_answer(const CommandResult& r, const json& want) {
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, want);
}

// Prints the unexpected answer when the call succeeded, then compares the refusal text exactly.
void expect_refusal(const CommandResult& r, std::string_view want) {
  ASSERT_FALSE(r.ok()) << r->dump();
  EXPECT_EQ(r.error().text(), want);
}

// ---- the table of names

TEST(CommandTable, ThirtyOneDistinctLowerCaseNames) {
  const auto& names = CommandDispatcher::command_names();
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 31u);
  for (auto n : names) {
    EXPECT_GE(n.size(), 8u) << n;
    EXPECT_LE(n.size(), 21u) << n;
    EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << n;
  }
}

TEST(CommandTable, OtherNamesAreNotHandledAndTheReplyIsLeftAlone) {
  // Empty deps are enough here: no name below matches, so no command body runs. A false return
  // tells the shell the call is not handled, and the reply must stay uncalled so the shell can
  // answer it itself.
  auto d = CommandDispatcher::create({});
  bool replied = false;
  platform::CommandReply reply = [&](CommandResult) { replied = true; };
  for (const std::string& name :
       std::vector<std::string>{"Get_settings", " get_settings", "get_settings ", "GET_SETTINGS", "get_setting", "",
                                std::string("get_settings\0x", 14), "plugin:app|version"}) {
    platform::CommandCall c{"main", name, json::object(), true};
    EXPECT_FALSE(d->dispatch_command(c, reply)) << name;
  }
  EXPECT_FALSE(replied);
}

// The first test of the suite: the hotkey manager is not set up yet in this process.
TEST_F(Dispatcher, SetHotkeyBeforeTheManagerExistsIsRefused) {
  // Once any earlier test has filled the process-wide cell it cannot be emptied again, so this
  // case only runs when it happens to come first.
  if (system::hotkey_manager_cell()) GTEST_SKIP() << "the manager was set up by an earlier test";
  expect_refusal(call("set_hotkey", {{"hotkey", "Ctrl+KeyA"}}), "HotkeyManager not initialized");
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(Dispatcher, UnknownNamesAreRefusedAsTheShellRefusesThem) {
  // Names differing only by case or spacing reach the shell's fallback and get its wording, not a
  // dispatcher refusal.
  for (const std::string& name : std::vector<std::string>{"Get_settings", " get_settings", "get_settings ", "greet"})
    expect_refusal(call(name), "Unknown command " + name);
}

// ---- argument conversion: one row per rule; a refused call leaves everything as it was

struct ArgRow {
  std::string name;
  json args;
  std::string refusal;
};

std::string missing(std::string_view cmd, std::string_view key) {
  return "Command " + std::string(cmd) + " is missing the required key `" + std::string(key) + "`";
}
// The tail is nlohmann::json's type_error 302 message text, passed through unchanged after the
// dispatcher's prefix naming key and command.
std::string invalid(std::string_view cmd, std::string_view key, std::string_view what) {
  return "Invalid value for the key `" + std::string(key) + "` of command " + std::string(cmd) +
         ": [json.exception.type_error.302] " + std::string(what);
}
// The refusal for arguments that are not a JSON object at all, such as a bare string or an array.
// Only direct() can deliver these.
std::string no_object(std::string_view cmd, std::string_view key) {
  return "Command " + std::string(cmd) + " expected a value for the key `" + std::string(key) +
         "`, but the call carried no JSON object";
}

TEST_F(Dispatcher, ArgumentRulesRefuseAndChangeNothing) {
  // Puts a known combination in the registry so the per-row comparison of registered combinations
  // has a fixed starting point.
  ensure_hotkey_manager();
  // Something to lose in every file.
  ASSERT_TRUE(call("set_prompt_words", {{"words", {"keep"}}}));
  store::save_history({{1, "one", 1.0, kNow}}, history_file());
  write_file(usage_file(), "{\"totalTranscriptions\": 3}");
  // A credit value that no refused row should disturb. Each row checks it is still 1 afterwards.
  credit_state.store(1);

  // Keys are matched case-sensitively ("Hotkey" counts as missing). 1.0 is refused for id because
  // it is stored as a floating-point number, even though its value is whole. A null where a string
  // or array is required is a type error, not a missing key.
  const std::vector<ArgRow> rows = {
      {"set_hotkey", json::object(), missing("set_hotkey", "hotkey")},
      {"set_hotkey", {{"Hotkey", "Ctrl+KeyA"}}, missing("set_hotkey", "hotkey")},
      {"set_hotkey", {{"hotkey", 5}}, invalid("set_hotkey", "hotkey", "type must be string, but is number")},
      {"set_hotkey", {{"hotkey", nullptr}}, invalid("set_hotkey", "hotkey", "type must be string, but is null")},
      {"set_hotkey", "Ctrl+KeyA", no_object("set_hotkey", "hotkey")},
      {"set_post_process",
       {{"enabled", "true"}},
       invalid("set_post_process", "enabled", "type must be boolean, but is string")},
      {"set_post_process",
       {{"enabled", 1}},
       invalid("set_post_process", "enabled", "type must be boolean, but is number")},
      {"delete_history_entry", json::object(), missing("delete_history_entry", "id")},
      {"delete_history_entry",
       {{"id", -1}},
       invalid("delete_history_entry", "id", "type must be unsigned integer, but is negative integer")},
      {"delete_history_entry",
       {{"id", 1.5}},
       invalid("delete_history_entry", "id", "type must be unsigned integer, but is floating-point number")},
      {"delete_history_entry",
       {{"id", 1.0}},
       invalid("delete_history_entry", "id", "type must be unsigned integer, but is floating-point number")},
      {"delete_history_entry",
       {{"id", "1"}},
       invalid("delete_history_entry", "id", "type must be unsigned integer, but is string")},
      {"delete_history_entry", json::array({1}), no_object("delete_history_entry", "id")},
      {"set_prompt_words",
       {{"words", {"a", 1}}},
       invalid("set_prompt_words", "words", "type must be string, but is number")},
      {"set_prompt_words", {{"words", "a"}}, invalid("set_prompt_words", "words", "type must be array, but is string")},
      {"set_prompt_words",
       {{"words", nullptr}},
       invalid("set_prompt_words", "words", "type must be array, but is null")},
      {"update_credit_balance",
       {{"balance", "5"}},
       invalid("update_credit_balance", "balance", "type must be number, but is string")},
      {"update_credit_balance",
       {{"balance", true}},
       invalid("update_credit_balance", "balance", "type must be number, but is boolean")},
      {"update_credit_balance", "5", no_object("update_credit_balance", "balance")},
      {"set_translate_to", {{"lang", 5}}, invalid("set_translate_to", "lang", "type must be string, but is number")},
      {"set_audio_device",
       {{"device", {"Mic B"}}},
       invalid("set_audio_device", "device", "type must be string, but is array")},
      {"set_stt_engine",
       {{"engine", nullptr}},
       invalid("set_stt_engine", "engine", "type must be string, but is null")},
      {"set_history_retention",
       {{"retention", 1}},
       invalid("set_history_retention", "retention", "type must be string, but is number")},
      {"open_url", json::object(), missing("open_url", "url")},
      {"request_otp", json::object(), missing("request_otp", "phone")},
      {"verify_otp", {{"phone", "+1"}}, missing("verify_otp", "code")},
      {"verify_otp", {{"code", "1234"}}, missing("verify_otp", "phone")},
      {"push_vocabulary", {{"words", {1}}}, invalid("push_vocabulary", "words", "type must be string, but is number")},
  };
  const auto files = snapshot();
  const auto registered = hotkey_fake()->registered();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args.dump());
    // Non-object arguments would be refused by the shell before any handler saw them, so those
    // rows go straight to the dispatcher to reach its own no-object refusal.
    expect_refusal(row.args.is_object() ? call(row.name, row.args) : direct(row.name, row.args), row.refusal);
    // Checked after every row, not just at the end, so the exact row that wrote a file, changed
    // credits or moved the hotkey is the one reported.
    EXPECT_EQ(snapshot(), files);
    EXPECT_EQ(credit_state.load(), 1);
    EXPECT_EQ(hotkey_fake()->registered(), registered);
  }
  // No refused call may emit an event or open an address as a side effect.
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_TRUE(opener_->take_opened().empty());
}

TEST_F(Dispatcher, ExtraKeysAreIgnored) {
  ensure_hotkey_manager();
  // Unknown keys, including an upper-case twin of the real key, are ignored. Only the exact
  // "hotkey" value is used.
  expect_answer(call("set_hotkey", {{"hotkey", "Ctrl+Alt+KeyK"}, {"extra", 1}, {"HOTKEY", "x"}}), nullptr);
  EXPECT_EQ(settings_json()["hotkey"], "Ctrl+Alt+KeyK");
  // get_current_state takes no arguments, so the "state" key has no effect on the answer.
  expect_answer(call("get_current_state", {{"state", "recording"}}), "idle");
  expect_answer(call("set_post_process", {{"enabled", true}, {"app", nullptr}}), nullptr);
  EXPECT_EQ(settings_json()["post_process"], true);
}

TEST_F(Dispatcher, UpdateCreditBalance) {
  // Any balance above zero stores 1, even 0.001. Zero, negatives and -0.0 store 0. Null or a
  // missing key stores -1.
  const std::vector<std::pair<json, std::int64_t>> rows = {
      {{{"balance", 12.5}}, 1}, {{{"balance", 1}}, 1},     {{{"balance", 0}}, 0},        {{{"balance", -3}}, 0},
      {{{"balance", -0.0}}, 0}, {{{"balance", 0.001}}, 1}, {{{"balance", nullptr}}, -1}, {json::object(), -1},
  };
  for (const auto& [args, want] : rows) {
    // Each row starts from a value different from the expected one, so the assertion proves the
    // command wrote the value. For want 1 it starts at 0; for want 0 or -1 it starts at 1.
    credit_state.store(want == 1 ? 0 : 1);
    expect_answer(call("update_credit_balance", args), nullptr);
    EXPECT_EQ(credit_state.load(), want) << args.dump();
  }
  // Credit updates touch only the in-memory flag and create no data folder.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(Dispatcher, CancelDesktopAuthSetsTheFlag) {
  expect_answer(call("cancel_desktop_auth"), nullptr);
  EXPECT_TRUE(desktop_auth_cancel.load());
  // A second cancel keeps the flag set. It does not toggle it back.
  expect_answer(call("cancel_desktop_auth"), nullptr);
  EXPECT_TRUE(desktop_auth_cancel.load());
}

// ---- task commands

TEST_F(Dispatcher, ServiceCommandsAnswerNotAvailableYet) {
  const std::vector<std::pair<std::string, json>> rows = {
      {"request_otp", {{"phone", "+1"}}},      {"verify_otp", {{"phone", "+1"}, {"code", "1"}}},
      {"start_desktop_auth", json::object()},  {"get_user_info", json::object()},
      {"get_user_credits", json::object()},    {"fetch_vocabulary", json::object()},
      {"push_vocabulary", {{"words", {"a"}}}}, {"check_for_updates", json::object()},
  };
  // Arguments are converted first: push_vocabulary still needs a words array. Only then does the
  // unset service function produce the "not available yet" refusal.
  for (const auto& [name, args] : rows) expect_refusal(call(name, args), name + " is not available yet");
}

TEST_F(Dispatcher, TaskCommandsRunInParallelAndAnswerOnTheMainThread) {
  std::atomic<int> in_flight{0}, most{0};
  ServiceCommands service;
  service.get_user_info = [&](AppHandlePtr app) -> TaskAnswer {
    // Counts calls currently inside the body and records the highest count seen, so the test can
    // prove two calls overlapped.
    const int now = ++in_flight;
    int seen = most.load();
    // compare_exchange_weak reloads seen on failure, so the loop only ever raises most and stops
    // once another thread has stored an equal or higher peak.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Both calls must be under way at once before either answers.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Waits up to 200 × 5 ms = 1 s for the other call to be under way. The wait is asynchronous,
    // so both coroutines can be suspended on the runtime at once.
    for (int i = 0; i < 200 && most.load() < 2; ++i) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    --in_flight;
    // A non-null app handle answers "ok". The handle passed in is the fixture's shell, so both
    // info calls answer {"name":"ok"}.
    co_return json{{"name", app ? "ok" : "no app"}};
  };
  service.push_vocabulary = [](std::vector<std::string> words, AppHandlePtr) -> TaskAnswer {
    // Answers the number of words received, 2 for {"a","b"}, which tells this answer apart from
    // the info answers.
    co_return json(words.size());
  };
  // The fixture's deps are copied so post_to_main still goes through the fake shell. Only the
  // service functions are replaced.
  DispatcherDeps deps = dispatcher_->deps();
  deps.service = service;
  auto d = CommandDispatcher::create(std::move(deps));

  std::mutex mu;
  std::vector<std::pair<std::thread::id, CommandResult>> answers;
  // Records the thread each reply ran on, to show the answers were delivered through the
  // main-thread queue.
  platform::CommandReply reply = [&](CommandResult r) {
    std::lock_guard lock(mu);
    answers.emplace_back(std::this_thread::get_id(), std::move(r));
  };
  platform::CommandCall c{"main", "get_user_info", json::object(), true};
  ASSERT_TRUE(d->dispatch_command(c, reply));
  ASSERT_TRUE(d->dispatch_command(c, reply));
  c.name = "push_vocabulary";
  c.args = {{"words", {"a", "b"}}};
  ASSERT_TRUE(d->dispatch_command(c, reply));
  // Nothing is answered until the main thread runs the posted answers.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(answers.empty());
  }
  // drain() runs the posted answers on this thread, which acts as the main thread here. Polling
  // repeats until all three replies have arrived.
  ASSERT_TRUE(eventually([&] {
    shell_->drain();
    std::lock_guard lock(mu);
    return answers.size() == 3;
  }));
  // A peak of 2 proves the two get_user_info bodies were in flight at the same time rather than
  // one after the other.
  EXPECT_EQ(most.load(), 2);
  int infos = 0;
  for (const auto& [thread, r] : answers) {
    EXPECT_EQ(thread, std::this_thread::get_id());
    ASSERT_TRUE(r.ok());
    // The two info answers are counted here. Any other answer must be the vocabulary count of 2.
    if (*r == json{{"name", "ok"}})
      ++infos;
    else
      EXPECT_EQ(*r, json(2));
  }
  EXPECT_EQ(infos, 2);
}

// ---- engine state

TEST_F(Dispatcher, CurrentStateAndConnectionStatus) {
  // A freshly created application reports "idle" and a connection status of "connecting".
  expect_answer(call("get_current_state"), "idle");
  expect_answer(call("get_ws_status"), "connecting");
}

TEST_F(Dispatcher, MissingApplicationObjectIsRefused) {
  // Dropping the application object makes every command that needs it refuse with the same message
  // naming the command.
  state_->app.reset();
  for (const char* name :
       {"get_current_state", "get_ws_status", "trigger_hotkey", "start_mic_monitor", "stop_mic_monitor"})
    expect_refusal(call(name), "Command " + std::string(name) + " needs the application object, which is not set up");
  expect_refusal(call("set_audio_device", {{"device", "Mic B"}}),
                 "Command set_audio_device needs the application object, which is not set up");
  // set_audio_device refuses before saving, so no settings file is created.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(Dispatcher, TriggerHotkeyRunsTheHotkeyAction) {
  log::Capture cap;
  expect_answer(call("trigger_hotkey"), nullptr);
  // The manual trigger logs its own line first, then hands over to the same action the hotkey
  // runs.
  EXPECT_TRUE(cap.contains("[quillmoran_lib][INFO] Manual hotkey trigger received"));
  // The background start-up has not run: the action turns the event away.
  EXPECT_TRUE(cap.contains("App not ready, ignoring hotkey"));
  expect_answer(call("get_current_state"), "idle");
}

TEST_F(Dispatcher, TriggerHotkeyWithoutCreditsBlocksTheOverlay) {
  // A saved desktop token counts as signed in. Together with credit_state 0 this takes the
  // no-credits branch of the hotkey action.
  store::AppSettings signed_in;
  signed_in.desktop_token = "token-abc";
  ASSERT_TRUE(store::save_settings(signed_in, settings_file()));
  credit_state.store(0);
  log::Capture cap;
  expect_answer(call("trigger_hotkey"), nullptr);
  EXPECT_TRUE(cap.contains("Manual hotkey trigger received"));
  EXPECT_FALSE(cap.contains("Hotkey triggered"));
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].via, "recording");
  EXPECT_EQ(events[0].name, "recording_blocked");
  EXPECT_EQ(events[0].payload, "no_credits");
  // The blocked notice goes only to the hidden overlay window, which is shown so the notice is
  // visible. Nothing is recorded, so the state stays idle.
  EXPECT_TRUE(shell_->visible("recording"));
  expect_answer(call("get_current_state"), "idle");
}

// ---- settings

TEST_F(Dispatcher, GetSettingsAnswersTheElevenKeysWithoutTheToken) {
  // The defaults come back when no file exists, and reading them creates no folder.
  expect_answer(call("get_settings"), json::parse(R"({"hotkey":"Ctrl+Shift+KeyV","prompt_words":[],
      "audio_device":null,"stt_engine":"doubao","history_retention":"7d","desktop_token":null,"user_name":null,
      "user_phone":null,"user_image":null,"post_process":false,"translate_to":null})"));
  EXPECT_FALSE(fs::exists(dir()));

  store::AppSettings s;
  s.desktop_token = "secret-token";
  s.user_name = "Ada";
  s.prompt_words = {"x"};
  ASSERT_TRUE(store::save_settings(s, settings_file()));
  auto r = call("get_settings");
  ASSERT_TRUE(r);
  // Always eleven keys. The stored token is replaced by null, and the dump check shows its text
  // appears nowhere in the answer.
  EXPECT_EQ(r->size(), 11u);
  EXPECT_TRUE((*r)["desktop_token"].is_null());
  EXPECT_EQ((*r)["user_name"], "Ada");
  EXPECT_EQ((*r)["prompt_words"], json({"x"}));
  EXPECT_EQ(r->dump().find("secret-token"), std::string::npos);
}

TEST_F(Dispatcher, SetHotkeyMovesTheRegistrationAndStoresIt) {
  ensure_hotkey_manager();
  log::Capture cap;
  expect_answer(call("set_hotkey", {{"hotkey", "Ctrl+Alt+KeyK"}}), nullptr);
  // The old default combination is no longer registered. Only the new one is left.
  EXPECT_EQ(hotkey_fake()->registered(), std::vector{combo(true, false, true, "KeyK")});
  EXPECT_EQ(settings_json()["hotkey"], "Ctrl+Alt+KeyK");
  EXPECT_TRUE(cap.contains("[quillmoran_lib][INFO] Hotkey updated: Ctrl+Alt+KeyK"));

  const auto before = read_file(settings_file());
  // Modifier names are case-sensitive. A parse refusal leaves both the registry and the stored
  // file as they were.
  expect_refusal(call("set_hotkey", {{"hotkey", "ctrl+KeyV"}}), "Unknown key: ctrl");
  EXPECT_EQ(hotkey_fake()->registered(), std::vector{combo(true, false, true, "KeyK")});
  EXPECT_EQ(read_file(settings_file()), before);

  // A combination another program holds: the old one is kept registered, nothing is stored.
  hotkey_fake()->hold_foreign(combo(true, true, false, "KeyJ"));
  expect_refusal(call("set_hotkey", {{"hotkey", "Ctrl+Shift+KeyJ"}}), "Failed to register hotkey");
  hotkey_fake()->release_foreign(combo(true, true, false, "KeyJ"));
  EXPECT_EQ(read_file(settings_file()), before);
}

// "settings.json" reads as missing but cannot be written (its folder cannot be made): every writer
// answers the save's error; the hotkey, moved before the save, stays on the new combination.
TEST_F(Dispatcher, SettingWritersWhoseSaveFailsAnswerTheSavesError) {
  ensure_hotkey_manager();
  // A regular file named "data" means the data folder cannot be created, so each writer's save
  // fails.
  write_file(root_ / "data", "not a folder");
  const std::vector<std::pair<std::string, json>> writers = {
      {"set_hotkey", {{"hotkey", "Ctrl+Alt+KeyK"}}},    {"set_prompt_words", {{"words", {"a"}}}},
      {"set_stt_engine", {{"engine", "elevenlabs"}}},   {"set_post_process", {{"enabled", true}}},
      {"set_translate_to", {{"lang", "en"}}},           {"set_audio_device", {{"device", "Mic B"}}},
      {"set_history_retention", {{"retention", "1d"}}}, {"logout_user", json::object()},
  };
  log::Capture cap;
  for (const auto& [name, args] : writers) {
    SCOPED_TRACE(name);
    // Every writer passes the save's error text through unchanged as its refusal.
    expect_refusal(call(name, args), "Not a directory (os error 20)");
  }
  EXPECT_EQ(read_file(root_ / "data"), "not a folder");
  EXPECT_EQ(hotkey_fake()->registered(), std::vector{combo(true, false, true, "KeyK")});
  EXPECT_TRUE(cap.contains("[quillmoran_lib][INFO] Hotkey updated: Ctrl+Alt+KeyK"));
}

TEST_F(Dispatcher, SetPromptWordsStoresTheCleanedList) {
  // Each word is trimmed and empty results are dropped. Exact repeats after trimming are removed,
  // keeping the first. Case counts. So " a ","a","","  ","b","A","b " becomes ["a","b","A"].
  expect_answer(call("set_prompt_words", {{"words", {" a ", "a", "", "  ", "b", "A", "b "}}}), nullptr);
  EXPECT_EQ(settings_json()["prompt_words"], json({"a", "b", "A"}));
  // Unicode white space goes too; inner blanks stay; no limit on count.
  expect_answer(call("set_prompt_words",
                     {{"words", {"\u3000c\u00a0", "\u2028\t\u0085", "d e", "\u202fd e\u205f", "\u1680\u2000f\u200a"}}}),
                nullptr);
  EXPECT_EQ(settings_json()["prompt_words"], json({"c", "d e", "f"}));
  expect_answer(call("set_prompt_words", {{"words", json::array()}}), nullptr);
  EXPECT_EQ(settings_json()["prompt_words"], json::array());
}

TEST_F(Dispatcher, SetSttEngine) {
  // Engine names must match exactly. Case and a trailing space both cause a refusal, and nothing
  // is saved.
  expect_refusal(call("set_stt_engine", {{"engine", "Doubao"}}), "Invalid engine: Doubao");
  expect_refusal(call("set_stt_engine", {{"engine", "doubao "}}), "Invalid engine: doubao ");
  EXPECT_FALSE(fs::exists(settings_file()));
  expect_answer(call("set_stt_engine", {{"engine", "elevenlabs"}}), nullptr);
  EXPECT_EQ(settings_json()["stt_engine"], "elevenlabs");
  expect_answer(call("set_stt_engine", {{"engine", "doubao"}}), nullptr);
  EXPECT_EQ(settings_json()["stt_engine"], "doubao");
}

TEST_F(Dispatcher, SetPostProcessAndTranslateTo) {
  expect_answer(call("set_post_process", {{"enabled", true}}), nullptr);
  EXPECT_EQ(settings_json()["post_process"], true);
  // Any language string is stored as given, and null clears it. No list of known languages is
  // checked.
  for (const json& lang : {json("en"), json("klingon"), json(nullptr)}) {
    expect_answer(call("set_translate_to", {{"lang", lang}}), nullptr);
    EXPECT_EQ(settings_json()["translate_to"], lang);
  }
  expect_answer(call("set_translate_to", {{"lang", "zh"}}), nullptr);
  // A missing lang key also stores null. Other settings, such as post_process, are left alone.
  expect_answer(call("set_translate_to"), nullptr);
  EXPECT_TRUE(settings_json()["translate_to"].is_null());
  EXPECT_EQ(settings_json()["post_process"], true);
}

TEST_F(Dispatcher, SetHistoryRetentionStoresAndPrunes) {
  // With "1d" the cutoff is 86400 s before kNow. The entry at kNow - 86401 is dropped, while the
  // one exactly 86400 s old is kept.
  store::save_history({{1, "old", 1.0, kNow - 86401}, {2, "edge", 2.0, kNow - 86400}, {3, "new", 3.0, kNow - 10}},
                      history_file());
  const auto before = read_file(history_file());
  expect_answer(call("set_history_retention", {{"retention", "forever"}}), nullptr);
  EXPECT_EQ(settings_json()["history_retention"], "forever");
  // "forever" prunes nothing, and the history file stays byte for byte the same.
  EXPECT_EQ(read_file(history_file()), before);

  expect_answer(call("set_history_retention", {{"retention", "1d"}}), nullptr);
  EXPECT_EQ(settings_json()["history_retention"], "1d");
  auto left = store::load_history(history_file());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, 2u);
  EXPECT_EQ(left[1].id, 3u);
}

TEST_F(Dispatcher, LogoutForgetsOnlyTheAccount) {
  store::AppSettings s;
  s.hotkey = "Ctrl+Alt+KeyK";
  s.prompt_words = {"alpha", "beta"};
  s.audio_device = "Mic B";
  s.stt_engine = "elevenlabs";
  s.history_retention = "30d";
  s.desktop_token = "tok";
  s.user_name = "Ada";
  s.user_phone = "+100";
  s.user_image = "https://img";
  s.post_process = true;
  s.translate_to = "en";
  ASSERT_TRUE(store::save_settings(s, settings_file()));
  credit_state.store(0);
  // Logout clears only the token and the three user fields. Every other setting and the credit
  // flag are kept.
  expect_answer(call("logout_user"), nullptr);
  auto after = store::load_settings(settings_file());
  ASSERT_TRUE(after);
  store::AppSettings want = s;
  want.desktop_token.reset();
  want.user_name.reset();
  want.user_phone.reset();
  want.user_image.reset();
  EXPECT_EQ(*after, want);
  EXPECT_EQ(credit_state.load(), 0);
}

TEST_F(Dispatcher, DamagedSettingsAreNeverReplaced) {
  ensure_hotkey_manager();
  // Chooses Mic A and creates its recorder before the file is damaged, so the later checks can
  // show the recorder was not replaced.
  expect_answer(call("set_audio_device", {{"device", "Mic A"}}), nullptr);
  const std::string damaged = "{\"hotkey\": \"Ctrl+Shift+KeyV\", \"prompt_words\": [\"mine\"], oops";
  write_file(settings_file(), damaged);
  const auto load_error = store::load_settings(settings_file());
  ASSERT_FALSE(load_error);
  const std::string why = load_error.error().text();
  ASSERT_FALSE(why.empty());

  // get_settings passes the load error through as its refusal. get_audio_device still answers null
  // and does not refuse.
  expect_refusal(call("get_settings"), why);
  expect_answer(call("get_audio_device"), nullptr);

  const std::vector<std::pair<std::string, json>> writers = {
      {"set_hotkey", {{"hotkey", "Ctrl+Alt+KeyK"}}},    {"set_prompt_words", {{"words", {"a"}}}},
      {"set_stt_engine", {{"engine", "elevenlabs"}}},   {"set_post_process", {{"enabled", true}}},
      {"set_translate_to", {{"lang", "en"}}},           {"set_audio_device", {{"device", "Mic B"}}},
      {"set_history_retention", {{"retention", "1d"}}}, {"logout_user", json::object()},
  };
  // An entry this old would be pruned if the retention writer ran, so its survival shows the
  // writer stopped before any prune.
  store::save_history({{1, "ancient", 1.0, 5}}, history_file());
  for (const auto& [name, args] : writers) {
    SCOPED_TRACE(name);
    // Every writer refuses with the load error, and the damaged bytes are left exactly as written.
    expect_refusal(call(name, args), why);
    EXPECT_EQ(read_file(settings_file()), damaged);
  }
  // No prune ran, and the recorder is still the one for Mic A.
  EXPECT_EQ(store::load_history(history_file()).size(), 1u);
  expect_answer(call("start_mic_monitor"), nullptr);
  EXPECT_EQ(mic_a_->running_streams(), 1u);
  EXPECT_EQ(mic_b_->built_streams(), 0u);
}

// ---- microphone

TEST_F(Dispatcher, ListAudioDevices) {
  // Devices are listed in the order they were added to the host.
  expect_answer(call("list_audio_devices"), json({"Mic A", "Mic B"}));
  host_->fail_enumerate("the sound server is gone");
  // The host's own failure text is not passed on. The refusal is a fixed message.
  expect_refusal(call("list_audio_devices"), "Failed to enumerate input devices");
}

TEST_F(Dispatcher, GetAndSetAudioDevice) {
  expect_answer(call("get_audio_device"), nullptr);
  expect_answer(call("set_audio_device", {{"device", "Mic B"}}), nullptr);
  expect_answer(call("get_audio_device"), "Mic B");
  // Missing and null both select the default device.
  for (const json& args : {json::object(), json{{"device", nullptr}}}) {
    expect_answer(call("set_audio_device", {{"device", "Mic B"}}), nullptr);
    expect_answer(call("set_audio_device", args), nullptr);
    expect_answer(call("get_audio_device"), nullptr);
    EXPECT_TRUE(settings_json()["audio_device"].is_null());
    expect_answer(call("start_mic_monitor"), nullptr);
    // Mic A is the default device, so clearing the choice makes the monitor open Mic A.
    EXPECT_EQ(mic_a_->running_streams(), 1u) << args.dump();
    EXPECT_EQ(mic_b_->running_streams(), 0u);
    expect_answer(call("stop_mic_monitor"), nullptr);
  }
}

TEST_F(Dispatcher, DeviceNotFoundIsSavedButKeepsTheOldRecorder) {
  expect_answer(call("set_audio_device", {{"device", "Mic A"}}), nullptr);
  expect_answer(call("start_mic_monitor"), nullptr);
  // The unknown name is still saved before the lookup fails. The recorder and the running monitor
  // stay on Mic A.
  expect_refusal(call("set_audio_device", {{"device", "Nope"}}), "Device 'Nope' not found");
  EXPECT_EQ(settings_json()["audio_device"], "Nope");
  EXPECT_TRUE(mic_monitor_running.load());
  EXPECT_EQ(mic_a_->running_streams(), 1u);
  // Samples of magnitude 0.5 produce a meter reading of exactly 0.5.
  mic_a_->deliver(FakeBlock::f32({0.5f, -0.5f, 0.5f, -0.5f}));
  EXPECT_TRUE(eventually([&] {
    auto levels = mic_levels();
    return !levels.empty() && levels.back() == 0.5;
  }));
}

TEST_F(Dispatcher, MicMonitorStartsOnceAndStops) {
  // The recorder only exists after set_audio_device, so starting earlier is refused and the flag
  // stays false.
  expect_refusal(call("start_mic_monitor"), "Recorder not initialized");
  EXPECT_FALSE(mic_monitor_running.load());
  expect_answer(call("set_audio_device", {{"device", "Mic A"}}), nullptr);
  expect_answer(call("start_mic_monitor"), nullptr);
  EXPECT_TRUE(mic_monitor_running.load());
  expect_answer(call("start_mic_monitor"), nullptr);
  // A second start while running is answered without error and builds no second stream.
  EXPECT_EQ(mic_a_->built_streams(), 1u);
  EXPECT_TRUE(eventually([] { return audio::mic_monitor_threads_alive() == 1; }));
  mic_a_->deliver(FakeBlock::f32({0.5f, -0.5f, 0.5f, -0.5f}));
  EXPECT_TRUE(eventually([&] {
    auto levels = mic_levels();
    return !levels.empty() && levels.back() == 0.5;
  }));

  expect_answer(call("stop_mic_monitor"), nullptr);
  EXPECT_FALSE(mic_monitor_running.load());
  EXPECT_EQ(mic_a_->running_streams(), 0u);
  EXPECT_EQ(audio::mic_monitor_threads_alive(), 0u);
  const auto count = mic_levels().size();
  // Waits 200 ms to confirm that no level events arrive after the stop.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(mic_levels().size(), count);
  // Stopping again, with nothing running, is no error.
  expect_answer(call("stop_mic_monitor"), nullptr);
}

TEST_F(Dispatcher, MonitorMovesWithTheDevice) {
  expect_answer(call("set_audio_device", {{"device", "Mic A"}}), nullptr);
  expect_answer(call("start_mic_monitor"), nullptr);
  mic_a_->deliver(FakeBlock::f32({0.5f, -0.5f}));
  ASSERT_TRUE(eventually([&] {
    auto levels = mic_levels();
    return !levels.empty() && levels.back() == 0.5;
  }));

  // Changing the device while monitoring closes Mic A's stream and opens one on Mic B. The monitor
  // flag stays set.
  expect_answer(call("set_audio_device", {{"device", "Mic B"}}), nullptr);
  EXPECT_TRUE(mic_monitor_running.load());
  EXPECT_EQ(mic_a_->running_streams(), 0u);
  EXPECT_EQ(mic_b_->running_streams(), 1u);
  EXPECT_TRUE(eventually([] { return audio::mic_monitor_threads_alive() == 1; }));
  // The new meter starts from the new device's level, never the old one's.
  const auto switched = mic_levels().size();
  // Waits for at least two new readings and requires all of them to be 0.0. None may carry Mic A's
  // 0.5 over.
  ASSERT_TRUE(eventually([&] { return mic_levels().size() >= switched + 2; }));
  auto levels = mic_levels();
  for (std::size_t i = switched; i < levels.size(); ++i) EXPECT_EQ(levels[i], 0.0) << i;
  // Stereo frames 0.25/0.25 mix down to 0.25.
  mic_b_->deliver(FakeBlock::f32({0.25f, 0.25f, -0.25f, -0.25f}));
  EXPECT_TRUE(eventually([&] {
    auto l = mic_levels();
    return l.back() == 0.25;
  }));

  expect_answer(call("stop_mic_monitor"), nullptr);
  EXPECT_FALSE(mic_monitor_running.load());
  EXPECT_EQ(mic_b_->running_streams(), 0u);
  EXPECT_EQ(audio::mic_monitor_threads_alive(), 0u);
}

TEST_F(Dispatcher, MonitorThatCannotFollowTheDeviceGoesDark) {
  expect_answer(call("set_audio_device", {{"device", "Mic A"}}), nullptr);
  expect_answer(call("start_mic_monitor"), nullptr);
  // Mic B will refuse to start its stream, so the monitor cannot follow the switch.
  mic_b_->fail_start("the device is busy");
  log::Capture cap;
  // The switch itself succeeds and is saved. Only the monitor stops: its thread exits, Mic A's
  // stream closes, and the meter's last reading is 0.0.
  expect_answer(call("set_audio_device", {{"device", "Mic B"}}), nullptr);
  EXPECT_EQ(settings_json()["audio_device"], "Mic B");
  EXPECT_FALSE(mic_monitor_running.load());
  EXPECT_EQ(audio::mic_monitor_threads_alive(), 0u);
  EXPECT_EQ(mic_a_->running_streams(), 0u);
  EXPECT_EQ(mic_levels().back(), 0.0);
  EXPECT_TRUE(
      cap.contains("Mic monitoring stopped: the new device cannot be monitored: Failed to start monitor stream"));
  // Once the device can be opened, a start works again.
  mic_b_->fail_start(std::nullopt);
  expect_answer(call("start_mic_monitor"), nullptr);
  EXPECT_TRUE(mic_monitor_running.load());
}

// ---- history and usage

TEST_F(Dispatcher, GetHistoryNewestFirst) {
  // A missing history file answers an empty array.
  expect_answer(call("get_history"), json::array());
  store::save_history({{1, "one", 1.0, 10}, {2, "two", 2.5, 20}, {3, "three", 4.0, 30}}, history_file());
  // Entries are stored oldest first and answered newest first, with keys id, text, durationSecs
  // and createdAt.
  expect_answer(call("get_history"), json::parse(R"([{"id":3,"text":"three","durationSecs":4.0,"createdAt":30},
      {"id":2,"text":"two","durationSecs":2.5,"createdAt":20},{"id":1,"text":"one","durationSecs":1.0,"createdAt":10}])"));
}

TEST_F(Dispatcher, DeleteAndClearHistory) {
  // Deleting from an empty history still writes the file, formatted with a two-space indent and an
  // empty entries array.
  expect_answer(call("delete_history_entry", {{"id", 1}}), nullptr);
  EXPECT_EQ(read_file(history_file()), "{\n  \"entries\": []\n}");
  store::save_history({{1, "one", 1.0, 10}, {2, "two", 2.0, 20}, {3, "three", 3.0, 30}}, history_file());
  // An id that matches no entry is answered without error and removes nothing.
  expect_answer(call("delete_history_entry", {{"id", 999}}), nullptr);
  EXPECT_EQ(store::load_history(history_file()).size(), 3u);
  expect_answer(call("delete_history_entry", {{"id", 2}}), nullptr);
  auto left = store::load_history(history_file());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, 1u);
  EXPECT_EQ(left[1].id, 3u);
  // An id parsed from "-0" is accepted as a valid unsigned id.
  expect_answer(call("delete_history_entry", {{"id", json::parse("-0")}}), nullptr);
  expect_answer(call("clear_history"), nullptr);
  EXPECT_TRUE(store::load_history(history_file()).empty());
  // Clearing leaves an empty history file in place rather than deleting it.
  EXPECT_TRUE(fs::exists(history_file()));
}

TEST_F(Dispatcher, HistoryChangesThatCannotBeWrittenAreRefused) {
  // The data folder cannot be made: the write fails.
  write_file(root_ / "data", "not a folder");
  expect_refusal(call("delete_history_entry", {{"id", 1}}), "Not a directory (os error 20)");
  expect_refusal(call("clear_history"), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(root_ / "data"), "not a folder");
  fs::remove(root_ / "data");
  // The file cannot be read: the change is dropped and said so.
  fs::create_directories(history_file());
  expect_refusal(call("delete_history_entry", {{"id", 1}}), "Is a directory (os error 21)");
  expect_refusal(call("clear_history"), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(history_file()));
}

TEST_F(Dispatcher, GetUsageAppliesTheDayRule) {
  const std::uint64_t today = kNow / 86400;
  // No usage file gives all zeros, with todayDay set to kNow / 86400.
  expect_answer(call("get_usage"), json{{"totalTranscriptions", 0},
                                        {"todayTranscriptions", 0},
                                        {"todayDay", today},
                                        {"totalCharacters", 0},
                                        {"totalDurationSecs", 0}});
  EXPECT_FALSE(fs::exists(usage_file()));
  const std::string yesterday =
      "{\"totalTranscriptions\": 9, \"todayTranscriptions\": 4, \"todayDay\": " + std::to_string(today - 1) +
      ", \"totalCharacters\": 120, \"totalDurationSecs\": 30}";
  write_file(usage_file(), yesterday);
  // A stored todayDay before today answers todayTranscriptions as 0 while keeping the totals.
  // Reading does not rewrite the file.
  expect_answer(call("get_usage"), json{{"totalTranscriptions", 9},
                                        {"todayTranscriptions", 0},
                                        {"todayDay", today},
                                        {"totalCharacters", 120},
                                        {"totalDurationSecs", 30}});
  EXPECT_EQ(read_file(usage_file()), yesterday);
  // Recording one transcription on the new day starts today's count at 1 and raises the total from
  // 9 to 10.
  store::record_usage(usage_file(), 5, 2);
  auto r = call("get_usage");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["todayTranscriptions"], 1);
  EXPECT_EQ((*r)["totalTranscriptions"], 10);
}

// ---- open_url

TEST_F(Dispatcher, OpenUrlOpensOnlyWebAddresses) {
  // Only http and https addresses with a host are opened, and the scheme may be upper case. The
  // URL is handed to the opener exactly as given.
  for (const char* url : {"https://example.com/pricing?plan=pro", "http://localhost:8080/", "HTTPS://Example.com"}) {
    expect_answer(call("open_url", {{"url", url}}), nullptr);
    EXPECT_EQ(opener_->take_opened(), std::vector<std::string>{url});
  }
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c", "http://", "https:///path", "example.com", "",
        "https://exa mple.com", "https://example.com/\n", "smb://host/share", "-https://example.com"}) {
    expect_refusal(call("open_url", {{"url", url}}), kNotWebAddress);
    EXPECT_TRUE(opener_->take_opened().empty()) << url;
  }
  opener_->fail("no browser");
  // The opener's failure text is appended to a fixed prefix in the refusal.
  expect_refusal(call("open_url", {{"url", "https://example.com"}}), "Could not open the address: no browser");
}

}  // namespace
}  // namespace qm::shell
