// One contract, two web shells, on the interface's own operations: windows by label, events
// reaching the pages, and the routing of the pages' commands. The in-memory shell plays its pages
// through the test; the GTK shell shows the test pages, whose script reports what it receives.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "context/asset_server.h"
#include "fixtures/desktop.h"
#include "fixtures/eventually.h"
#include "platform/fake/fake_web_shell.h"
#include "platform/linux/web_shell_gtk.h"
#include "platform/web_shell.h"

const qm::context::EmbeddedAssetMap& qm_test_assets();

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qm::platform::CommandCall;
using qm::platform::CommandReply;
using qm::platform::CommandResult;
using qm::platform::ShellConfig;
using qm::platform::WebShell;
using qm::platform::WindowOptions;
using qm::testing::eventually;

// Error texts the program's handler gives ("fail_row" with {"row": n}), and what the page reads.
struct ErrorRow {
  std::string_view text;
  std::string_view page;
};
constexpr ErrorRow kErrorRows[] = {
    {"plain", "plain"},
    {"", ""},
    {"a\xFF\xFE"
     "b",
     "a\xEF\xBF\xBD\xEF\xBF\xBD"
     "b"},
    {"[json.exception.parse_error.101] invalid string: last read: '\"a\xFF'",
     "[json.exception.parse_error.101] invalid string: last read: '\"a\xEF\xBF\xBD'"},
    {"cut \xE4\xBD", "cut \xEF\xBF\xBD"},
    {"\xED\xA0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
    {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
};

// The declared window and the one the set-up hook adds, with the test pages they show.
constexpr const char* kMain = "main";
constexpr const char* kSecond = "second";

// How each shell's pages are played: a page calls a command and gets its answer, a page reports
// the events it received.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual WebShell& shell() = 0;
  // Commands from the test pages' own script go here first; true when the driver takes one.
  virtual bool take(const CommandCall&) { return false; }
  // Waits until the page in the window runs.
  virtual bool page_up(const std::string& label) = 0;
  // A page of the window calls the command: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
  virtual json page_call(const std::string& label, const std::string& name, const json& args) = 0;
  // The payload of the event once the page of the window has received it; nothing when it has not.
  virtual std::optional<json> page_got(const std::string& label, const std::string& event) = 0;
  virtual bool visible(const std::string& label) = 0;
};

json page_answer(const CommandResult& r) {
  if (r) return {{"ok", true}, {"value", *r}};
  return {{"ok", false}, {"error", r.error().text()}};
}

// Calls made on the shell's main thread, for both drivers.
template <class F>
auto on_main(WebShell& shell, F f) -> decltype(f()) {
  auto p = std::make_shared<std::promise<decltype(f())>>();
  auto fut = p->get_future();
  shell.post([p, f]() mutable { p->set_value(f()); });
  return fut.get();
}

class FakeDriver final : public Driver {
 public:
  WebShell& shell() override { return shell_; }
  bool page_up(const std::string& label) override { return shell_.has_window(label); }
  // The page's call reaches the shell on its main thread, as the real bridge's calls do.
  json page_call(const std::string& label, const std::string& name, const json& args) override {
    return page_answer(on_main(shell_, [&] { return shell_.call(label, name, args); }));
  }
  // Every event reaches the pages of every window.
  std::optional<json> page_got(const std::string& label, const std::string& event) override {
    std::optional<json> got;
    if (!shell_.has_window(label)) return got;
    (void)eventually(
        [&] {
          for (const auto& e : shell_.events())
            if (e.name == event) got = e.payload;
          return got.has_value();
        },
        2s);
    return got;
  }
  bool visible(const std::string& label) override { return shell_.visible(label); }

 private:
  qm::platform::fake::FakeWebShell shell_;
};

// The test pages (tests/shell/pages) report through the bridge: "page_ready" once their script
// runs, "got_event" for each event, "result" with the answer of a call they were told to make.
class GtkDriver final : public Driver {
 public:
  WebShell& shell() override { return shell_; }

  bool take(const CommandCall& c) override {
    if (c.name != "page_ready" && c.name != "got_event" && c.name != "result") return false;
    std::lock_guard lock(mu_);
    reports_.push_back(c);
    cv_.notify_all();
    return true;
  }

  bool page_up(const std::string& label) override {
    const std::string page = page_of(label);
    return wait([&](const CommandCall& c) { return c.name == "page_ready" && c.args.value("page", "") == page; })
        .has_value();
  }

  json page_call(const std::string& label, const std::string& name, const json& args) override {
    const std::string page = page_of(label);
    const int id = ++calls_;
    EXPECT_TRUE(shell_.emit_all("call", {{"only", page}, {"id", id}, {"cmd", name}, {"args", args}}));
    auto r = wait([&](const CommandCall& c) {
      return c.name == "result" && c.args.value("id", 0) == id && c.args.value("page", "") == page;
    });
    if (!r) return {{"ok", false}, {"error", "the page never answered"}};
    json out = r->args;
    out.erase("id");
    out.erase("page");
    return out;
  }

  std::optional<json> page_got(const std::string& label, const std::string& event) override {
    const std::string page = page_of(label);
    auto r = wait([&](const CommandCall& c) {
      return c.name == "got_event" && c.args.value("page", "") == page && c.args.value("name", "") == event;
    });
    if (!r) return std::nullopt;
    return r->args["payload"];
  }

  bool visible(const std::string& label) override {
    return on_main(shell_, [&] { return shell_.is_visible(label); });
  }

 private:
  static std::string page_of(const std::string& label) { return label == kMain ? "/index.html" : "/recording.html"; }

  std::optional<CommandCall> wait(const std::function<bool(const CommandCall&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<CommandCall> found;
    cv_.wait_for(lock, 20s, [&] {
      for (const auto& c : reports_)
        if (pred(c)) {
          found = c;
          return true;
        }
      return false;
    });
    return found;
  }

  qm::platform::linux_gtk::WebShellGtk shell_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CommandCall> reports_;
  int calls_ = 0;
};

struct Backend {
  const char* name;
  std::function<std::optional<std::string>()> missing;
  std::function<std::unique_ptr<Driver>()> make;
};
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

class WebShellContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (auto why = GetParam().missing()) GTEST_SKIP() << *why;
    driver = GetParam().make();
  }

  ShellConfig config() {
    const auto ctx = qm::context::build_generated_context();
    ShellConfig c = ctx.shell_config();
    c.assets = std::make_shared<qm::context::AssetServer>(qm_test_assets(), ctx.config.security.csp);
    c.app_identifier.clear();  // nothing kept on disk
    WindowOptions main;
    main.label = kMain;
    main.page = "index.html";
    main.title = "Contract main";
    main.width = 300;
    main.height = 200;
    main.position = qm::platform::WindowPosition{10, 10};
    c.windows = {main};
    c.commands = [this](const CommandCall& call, CommandReply reply) {
      if (driver->take(call)) return reply(json(nullptr));
      {
        std::lock_guard lock(mu);
        calls.push_back(call);
        if (!driver->shell().on_main_thread()) off_main = true;
      }
      if (call.name == "echo") return reply(call.args);
      if (call.name == "fail") return reply(qm::Error("nope", qm::Error("hidden cause")));
      if (call.name == "fail_row") return reply(qm::Error(std::string(kErrorRows[call.args.value("row", 0)].text)));
      if (call.name == "later") {
        std::thread([reply] {
          std::this_thread::sleep_for(50ms);
          reply(json("late"));
        }).detach();
        return;
      }
      reply(json(nullptr));
    };
    c.permissions = [](std::string_view key, std::string_view, bool local) -> qm::Status {
      if (local && (key == "plugin:app|version" || key == "plugin:test|ping")) return {};
      return qm::Error("Command " + std::string(key) + " not allowed");
    };
    return c;
  }

  static WindowOptions second_window() {
    WindowOptions o;
    o.label = kSecond;
    o.page = "recording.html";
    o.title = "Contract second";
    o.width = 200;
    o.height = 100;
    o.position = qm::platform::WindowPosition{400, 10};
    o.visible = false;
    o.focus = false;
    return o;
  }

  // Runs the shell: the set-up hook adds the second window and checks what it finds; the scenario
  // runs on a thread of its own once both pages run, and the shell quits after it.
  void run(const std::function<void()>& scenario) {
    auto c = config();
    version = c.app_version;
    std::thread worker;
    c.setup = [&](WebShell& s) -> qm::Status {
      setup_on_main = s.on_main_thread();
      setup_saw_main = s.has_window(kMain);
      if (auto st = s.create_window(second_window()); !st) return st;
      duplicate = s.create_window(second_window());
      unnamed = s.create_window(WindowOptions{});
      s.register_plugin_command("plugin:test|ping", [](const CommandCall& call, CommandReply reply) {
        reply(json{{"pong", call.window}});
      });
      worker = std::thread([&] {
        struct Quit {
          WebShell& s;
          ~Quit() { s.quit(0); }
        } quit{driver->shell()};
        ASSERT_TRUE(driver->page_up(kMain)) << "main page never ran";
        ASSERT_TRUE(driver->page_up(kSecond)) << "second page never ran";
        scenario();
      });
      return {};
    };
    auto r = driver->shell().run(std::move(c));
    if (worker.joinable()) worker.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 0);
  }

  std::unique_ptr<Driver> driver;
  std::mutex mu;
  std::vector<CommandCall> calls;
  bool off_main = false;
  std::string version;
  bool setup_on_main = false;
  bool setup_saw_main = false;
  qm::Status duplicate, unnamed;
};

TEST_P(WebShellContract, WindowsAreFoundByTheirLabel) {
  run([&] {
    WebShell& shell = driver->shell();
    EXPECT_TRUE(shell.has_window(kMain));
    EXPECT_TRUE(shell.has_window(kSecond));
    EXPECT_FALSE(shell.has_window("nope"));
    for (const auto& st : {shell.show_window("nope"), shell.hide_window("nope"), shell.focus_window("nope"),
                           shell.emit_via("nope", "x")})
      EXPECT_FALSE(st);
  });
  EXPECT_TRUE(setup_on_main);
  EXPECT_TRUE(setup_saw_main);  // the declared windows come before the set-up hook
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().text().find("already exists"), std::string::npos) << duplicate.error().text();
  EXPECT_FALSE(unnamed);
}

TEST_P(WebShellContract, ShowHideAndFocusByLabelFromAnyThread) {
  run([&] {
    WebShell& shell = driver->shell();
    EXPECT_TRUE(driver->visible(kMain));
    EXPECT_FALSE(driver->visible(kSecond));  // created hidden
    ASSERT_TRUE(shell.show_window(kSecond));
    EXPECT_TRUE(eventually([&] { return driver->visible(kSecond); }, 5s));
    ASSERT_TRUE(shell.hide_window(kSecond));
    EXPECT_TRUE(eventually([&] { return !driver->visible(kSecond); }, 5s));
    ASSERT_TRUE(shell.focus_window(kSecond));  // focusing a hidden window shows it
    EXPECT_TRUE(eventually([&] { return driver->visible(kSecond); }, 5s));
    EXPECT_TRUE(driver->visible(kMain));
    // The page is kept while its window is hidden and shown again.
    ASSERT_TRUE(shell.hide_window(kSecond));
    ASSERT_TRUE(shell.show_window(kSecond));
    ASSERT_TRUE(shell.emit_all("after_toggle", 1));
    EXPECT_EQ(driver->page_got(kSecond, "after_toggle"), json(1));
  });
}

TEST_P(WebShellContract, EveryEventReachesEveryPageWithItsPayload) {
  run([&] {
    WebShell& shell = driver->shell();
    // What the text of a script could break: quotes, backslashes, escapes, line and paragraph
    // separators, the end of a script element, a template's placeholder.
    const json payload = {{"text", "quote \" ' ` back\\slash \\u0041 \n </script> \u2028 \u2029 中文 😀"},
                          {"list", json::array({1.5, true, nullptr, "${x}"})}};
    ASSERT_TRUE(shell.emit_all("to_all", payload));
    ASSERT_TRUE(shell.emit_via(kSecond, "via_second", 7));
    ASSERT_TRUE(shell.emit_all("no_payload"));
    for (const char* label : {kMain, kSecond}) {
      SCOPED_TRACE(label);
      EXPECT_EQ(driver->page_got(label, "to_all"), payload);
      EXPECT_EQ(driver->page_got(label, "via_second"), json(7));
      EXPECT_EQ(driver->page_got(label, "no_payload"), json(nullptr));
    }
  });
}

TEST_P(WebShellContract, CommandsAreRoutedByTheirName) {
  run([&] {
    const json args = {{"a", json::array({1, "x", nullptr})}, {"s", "é\"\\"}};
    EXPECT_EQ(driver->page_call(kMain, "echo", args), (json{{"ok", true}, {"value", args}}));
    EXPECT_EQ(driver->page_call(kSecond, "later", json::object()), (json{{"ok", true}, {"value", "late"}}));
    EXPECT_EQ(driver->page_call(kMain, "fail", json::object()), (json{{"ok", false}, {"error", "nope"}}));
    // "plugin:" names pass the permission check first, then go to their handler or the shell's own.
    EXPECT_EQ(driver->page_call(kSecond, "plugin:test|ping", json::object()),
              (json{{"ok", true}, {"value", {{"pong", kSecond}}}}));
    EXPECT_EQ(driver->page_call(kMain, "plugin:app|version", json::object()), (json{{"ok", true}, {"value", version}}));
    const json refused = driver->page_call(kMain, "plugin:window|hide", json::object());
    EXPECT_EQ(refused, (json{{"ok", false}, {"error", "Command plugin:window|hide not allowed"}}));
    EXPECT_TRUE(driver->visible(kMain));
    // A name with a NUL in it names no command.
    const json cut = driver->page_call(kMain, std::string("echo\0plugin:app|version", 23), json::object());
    EXPECT_EQ(cut, (json{{"ok", false}, {"error", "Invalid command message"}}));
  });
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 3u);  // echo, later, fail: nothing else reached the program's handler
  EXPECT_EQ(calls[0].window, kMain);
  EXPECT_EQ(calls[0].name, "echo");
  EXPECT_EQ(calls[0].args, (json{{"a", json::array({1, "x", nullptr})}, {"s", "é\"\\"}}));
  EXPECT_TRUE(calls[0].local);
  EXPECT_EQ(calls[1].window, kSecond);
  EXPECT_FALSE(off_main);  // the handler runs on the main thread
}

// Every error text reaches the page as a refusal, in UTF-8: each ill-formed sequence a U+FFFD.
TEST_P(WebShellContract, ErrorTextsRefuseAsUtf8) {
  run([&] {
    for (std::size_t i = 0; i < std::size(kErrorRows); ++i) {
      SCOPED_TRACE(::testing::PrintToString(std::string(kErrorRows[i].text)));
      EXPECT_EQ(driver->page_call(kMain, "fail_row", {{"row", i}}),
                (json{{"ok", false}, {"error", std::string(kErrorRows[i].page)}}));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Backends, WebShellContract,
    ::testing::Values(Backend{"fake", [] { return std::optional<std::string>(); },
                              []() -> std::unique_ptr<Driver> { return std::make_unique<FakeDriver>(); }},
                      Backend{"gtk", qm::testing::no_display,
                              []() -> std::unique_ptr<Driver> { return std::make_unique<GtkDriver>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
