// The real shell under X: windows, the overlay, the bridge, events and the page lock-down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "context/app_context.h"
#include "context/asset_server.h"
#include "core/overlay_precreate.h"
#include "fixtures/eventually.h"
#include "fixtures/run_command.h"
#include "platform/linux/web_shell_gtk.h"

// GTK and Xlib last: their macros clash with names in the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status
#undef None

// Drives a real GTK and WebKit shell under an X server and checks its windows, bridge, events and
// page lock-down. Each fixture case builds a shell config whose command handler records every page
// call in a Recorder. It runs the shell with the recording overlay created in the start-up hook,
// and plays a scenario on a worker thread that quits the shell when done. Work that must touch GTK
// goes through on_main, which posts a closure to the main loop and blocks on its promise. X tools
// check focus, geometry and window hints from outside, while pages report back through bridge
// commands that the Recorder sees.
const qm::context::EmbeddedAssetMap& qm_test_assets();

namespace {

using namespace std::chrono_literals;
using qm::platform::CommandCall;
using qm::platform::CommandReply;
using qm::platform::linux_gtk::WebShellGtk;
using json = nlohmann::json;
using qm::testing::eventually;

// Stderr is discarded so only stdout is parsed; only the first member of the pair that run returns
// is kept.
std::string run_cmd(const std::string& cmd) {
  return qm::testing::run(cmd + " 2>/dev/null").first;
}

// Gives -1 when the tool printed nothing; std::stol throws on output that does not begin with a
// number.
long focused_window() {
  const std::string s = run_cmd("xdotool getwindowfocus");
  return s.empty() ? -1 : std::stol(s);
}

// The field name is spliced into a regex, and the first integer after "field:" is returned. -99999
// marks a field not found, so geometry checks fail on a mismatch instead of throwing.
int xwininfo_field(unsigned long xid, const std::string& field) {
  const std::string out = run_cmd("xwininfo -id " + std::to_string(xid));
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(field + ":\\s+(-?[0-9]+)"))) return -99999;
  return std::stoi(m[1]);
}

// Thread-safe log of every command the pages send. add runs from the shell's command handler, and
// wait and count run from the scenario thread.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CommandCall> calls;

  void add(const CommandCall& c) {
    std::lock_guard lock(mu);
    calls.push_back(c);
    // notify_all wakes every waiter, and each one rescans the whole log with its own predicate.
    cv.notify_all();
  }
  // The pages answer within a second even on a busy machine: a fault fails the case in seconds.
  std::optional<CommandCall> wait(const std::function<bool(const CommandCall&)>& pred,
                                  std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    std::optional<CommandCall> found;
    // The predicate scans all calls ever recorded, not only new ones, so a wait can match a call
    // made before it began. The first match in record order wins, and on timeout found stays
    // empty.
    cv.wait_for(lock, timeout, [&] {
      for (const auto& c : calls)
        if (pred(c)) {
          found = c;
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t count(const std::function<bool(const CommandCall&)>& pred) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), pred));
  }
};

// An empty page matches a call from any page, including calls with no "page" argument.
auto named(std::string name, std::string page = "") {
  return [name, page](const CommandCall& c) {
    return c.name == name && (page.empty() || c.args.value("page", "") == page);
  };
}
// Both id and page must match, because the same id is reused across pages (id 5 is asked of both
// pages in BridgeAnswersAndRefuses).
auto result_of(int id, std::string page) {
  return [id, page](const CommandCall& c) {
    return c.name == "result" && c.args.value("id", 0) == id && c.args.value("page", "") == page;
  };
}

// Each case gets a fresh shell and recorder; fields set before run() change the config it builds.
class ShellTest : public ::testing::Test {
 protected:
  WebShellGtk shell;
  Recorder rec;
  // When set, replaces the default 400 x 300 test main window.
  std::optional<qm::platform::WindowOptions> main_options;
  // Empty unless a case sets it; it becomes the app identifier, which WebStoragePersists uses as
  // its storage folder name.
  std::string identifier;

  // Runs f on the shell's main loop and blocks the calling thread until f has run, returning its
  // value; the scenario thread uses it for every GTK or view query.
  template <class F>
  auto on_main(F f) -> decltype(f()) {
    using R = decltype(f());
    // The promise is shared so the posted closure keeps it alive however long it waits in the
    // queue.
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    shell.post([p, f]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        p->set_value();
      } else {
        p->set_value(f());
      }
    });
    return fut.get();
  }

  qm::platform::ShellConfig config() {
    const auto ctx = qm::context::build_generated_context();
    qm::platform::ShellConfig c = ctx.shell_config();
    // Pages are served from the embedded test assets under the generated context's content policy,
    // so the policy tests see the real policy.
    c.assets = std::make_shared<qm::context::AssetServer>(qm_test_assets(), ctx.config.security.csp);
    c.app_identifier = identifier;
    // Every call is recorded first, then answered by name: echo returns its args, fail an error
    // with a cause, slow a value from another thread after 50 ms, and drop nothing; any other name
    // gets null.
    c.commands = [this](const CommandCall& call, CommandReply reply) {
      rec.add(call);
      if (call.name == "echo") return reply(call.args);
      if (call.name == "fail") return reply(qm::Error("nope", qm::Error("hidden cause")));
      if (call.name == "slow") {
        // reply is copied into a detached thread and used after the handler has returned, so the
        // bridge must accept late answers.
        std::thread([reply] {
          std::this_thread::sleep_for(50ms);
          reply(json("late"));
        }).detach();
        return;
      }
      // The reply is dropped unanswered; the bridge case expects the page to see ok false for it.
      if (call.name == "drop") return;
      reply(json(nullptr));
    };
    qm::platform::WindowOptions main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Test main window";
    main.width = 400;
    main.height = 300;
    // ContextMenuOnlyInEditableFields turns page points into screen points with this origin.
    main.position = qm::platform::WindowPosition{10, 10};
    c.windows = {main_options.value_or(main)};
    return c;
  }

  // Runs the shell with the overlay created in the start-up hook (then `at_setup`, still in the
  // hook) and the scenario on its own thread.
  void run(const std::function<void()>& scenario,
           const std::function<void(qm::platform::WebShell&)>& at_setup = nullptr) {
    auto c = config();
    std::thread worker;
    // The hook captures worker and config by reference; both outlive it because shell.run below
    // does not return before quit.
    c.setup = [&](qm::platform::WebShell& s) -> qm::Status {
      // Creating the overlay fails the start-up before any worker exists, so the join below is
      // skipped.
      if (auto st = qm::core::precreate_recording_window(s); !st) return st;
      if (at_setup) at_setup(s);
      worker = std::thread([&] {
        // Its destructor quits the shell on every way out of the lambda, including the early
        // return of a failed ASSERT, so shell.run returns and the join completes.
        struct Quit {
          WebShellGtk& s;
          ~Quit() { s.quit(0); }
        } quit{shell};
        // Both pages must report before any scenario step, so scenarios may assume the bridges of
        // both are live.
        ASSERT_TRUE(page_ready("main", "/index.html")) << "main page never reported";
        ASSERT_TRUE(page_ready("recording", "/recording.html")) << "overlay page never reported";
        scenario();
      });
      return {};
    };
    // Blocks in the main loop until quit(0) is called from the worker.
    auto r = shell.run(std::move(c));
    if (worker.joinable()) worker.join();
    ASSERT_TRUE(r) << r.error().text();
    // The value is the exit code passed to quit.
    EXPECT_EQ(r.value(), 0);
  }

  // The page's script reports once it runs. Its document (the title) comes first, so a script that
  // never runs, say one the page's policy blocks, fails the case in seconds.
  bool page_ready(const std::string& label, const std::string& page) {
    // Polls the title on the main thread every 25 ms for up to 20 s, then gives the script 5 s to
    // send page_ready.
    if (!eventually([&] { return !on_main([&] { return shell.page_title(label); }).empty(); }, 20s, 25ms)) return false;
    return rec.wait(named("page_ready", page), 5s).has_value();
  }

  // The "call" event goes to all pages, and "only" picks the one that acts. That page makes the
  // command through its bridge and posts a "result" with the same id, whose args (ok, value or
  // error) come back here, or null JSON on timeout.
  json call(const std::string& page, int id, const std::string& cmd, json args = json::object()) {
    EXPECT_TRUE(shell.emit_all("call", {{"only", page}, {"id", id}, {"cmd", cmd}, {"args", args}}));
    auto r = rec.wait(result_of(id, page));
    EXPECT_TRUE(r) << "no answer to " << cmd;
    return r ? r->args : json();
  }
};

TEST_F(ShellTest, OverlayGeometryAndFocus) {
  run([&] {
    // The X server's monitor is 1280 x 800; the overlay and main-window positions below are
    // derived from it.
    auto mon = on_main([&] { return shell.primary_monitor(); });
    ASSERT_TRUE(mon);
    ASSERT_EQ(mon->width, 1280);
    ASSERT_EQ(mon->height, 800);

    // A plain window of another kind holds the keyboard focus.
    const unsigned long target = on_main([] {
      // A plain GTK toplevel with a text entry, built on the main thread, whose X id becomes the
      // focus target.
      GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(w), "Focus target");
      gtk_window_move(GTK_WINDOW(w), 40, 400);
      gtk_container_add(GTK_CONTAINER(w), gtk_entry_new());
      gtk_widget_show_all(w);
      return static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(w)));
    });
    (void)eventually(
        [&] {
          // Focus is asked for again on each miss, for up to 5 s, since a window manager may hand
          // focus out late.
          if (focused_window() == static_cast<long>(target)) return true;
          run_cmd("xdotool windowfocus --sync " + std::to_string(target));
          return false;
        },
        5s, 50ms);
    ASSERT_EQ(focused_window(), static_cast<long>(target));

    // The overlay exists from the start-up hook but stays hidden until asked for.
    EXPECT_FALSE(on_main([&] { return shell.is_visible("recording"); }));
    // "--disable-lcd-text": grayscale text.
    EXPECT_EQ(on_main([] {
                gchar* rgba = nullptr;
                g_object_get(gtk_settings_get_default(), "gtk-xft-rgba", &rgba, nullptr);
                std::string v = rgba ? rgba : "";
                g_free(rgba);
                return v;
              }),
              "none");
    // Called straight from the worker, so showing a window must work off the main thread.
    ASSERT_TRUE(shell.show_window("recording"));  // from a worker thread
    auto xid = on_main([&] { return shell.x11_window_id("recording"); });
    ASSERT_TRUE(xid);
    (void)eventually(
        [&] { return run_cmd("xwininfo -id " + std::to_string(*xid)).find("IsViewable") != std::string::npos; }, 5s,
        25ms);
    // The overlay must be mapped before its geometry and hints mean anything.
    ASSERT_NE(run_cmd("xwininfo -id " + std::to_string(*xid)).find("IsViewable"), std::string::npos);
    std::this_thread::sleep_for(500ms);  // room for any focus change to happen
    EXPECT_EQ(focused_window(), static_cast<long>(target));

    // The 280 x 50 overlay is centred across the 1280-wide monitor, (1280 - 280) / 2 = 500, and
    // its bottom edge lies 800 - 656 - 50 = 94 pixels above the monitor's.
    EXPECT_EQ(xwininfo_field(*xid, "Absolute upper-left X"), 500);
    EXPECT_EQ(xwininfo_field(*xid, "Absolute upper-left Y"), 656);
    EXPECT_EQ(xwininfo_field(*xid, "Width"), 280);
    EXPECT_EQ(xwininfo_field(*xid, "Height"), 50);
    EXPECT_EQ(xwininfo_field(*xid, "Depth"), 32);  // a visual with alpha
    const std::string hints = run_cmd("xprop -id " + std::to_string(*xid));
    // The input hint set to False is what keeps the focus on the target window checked above.
    EXPECT_NE(hints.find("Client accepts input or input focus: False"), std::string::npos) << hints;
    EXPECT_NE(hints.find("_NET_WM_STATE_ABOVE"), std::string::npos) << hints;
    EXPECT_NE(hints.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << hints;
    EXPECT_NE(hints.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << hints;
    EXPECT_NE(hints.find("WM_NAME(UTF8_STRING) = \"Recording\""), std::string::npos) << hints;

    // Hidden and shown again: the page is not reloaded and keeps listening.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(shell.hide_window("recording"));
      ASSERT_TRUE(shell.show_window("recording"));
    }
    // emit_via answers true and the overlay page hears the event after the toggles, while a
    // page_ready count of 1 shows it was loaded only once.
    ASSERT_TRUE(shell.emit_via("recording", "after_toggle", json(1)));
    EXPECT_TRUE(rec.wait(named("got_event", "/recording.html")));
    EXPECT_EQ(rec.count(named("page_ready", "/recording.html")), 1u);
    EXPECT_EQ(focused_window(), static_cast<long>(target));
  });
}

// The overlay asked for before the web process the views share has begun their pages, as when a
// dictation starts the moment the program is up: it is shown once its page is there, and the process
// lives on. Shown at once (here, from the start-up hook), WebKitGTK 2.50 crashes that process.
TEST_F(ShellTest, AnOverlayShownBeforeItsPageIsThereComesOnceItIs) {
  // Collects log lines for the whole case, including the shell's shutdown.
  qm::log::Capture cap;
  run(
      [&] {
        EXPECT_TRUE(eventually([&] { return on_main([&] { return shell.is_visible("recording"); }); }, 5s, 25ms));
        std::this_thread::sleep_for(1s);  // room for the process to go down
      },
      [](qm::platform::WebShell& s) { EXPECT_TRUE(s.show_window("recording")); });
  // That log line reports a web process that ended.
  EXPECT_FALSE(cap.contains("Web process of window")) << "the shared web process ended";
  // Neither page was loaded again after a process restart.
  EXPECT_EQ(rec.count(named("page_ready", "/recording.html")), 1u);
  EXPECT_EQ(rec.count(named("page_ready", "/index.html")), 1u);
}

// Shown and then hidden in the hook, before the page exists: the pending show must be dropped, not
// carried out once the page arrives.
TEST_F(ShellTest, AnOverlayHiddenBeforeItsPageIsThereStaysHidden) {
  run(
      [&] {
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(on_main([&] { return shell.is_visible("recording"); }));
        ASSERT_TRUE(shell.show_window("recording"));  // once the page is there: at once
        EXPECT_TRUE(eventually([&] { return on_main([&] { return shell.is_visible("recording"); }); }, 5s, 25ms));
      },
      [](qm::platform::WebShell& s) {
        EXPECT_TRUE(s.show_window("recording"));
        EXPECT_TRUE(s.hide_window("recording"));
      });
}

TEST_F(ShellTest, BridgeAnswersAndRefuses) {
  run([&] {
    const std::string m = "/index.html", r = "/recording.html";
    // Nested arrays, null, non-ASCII text, a quote and a backslash must come back unchanged
    // through both directions of the bridge.
    auto a = call(m, 1, "echo", {{"a", json::array({1, "x", nullptr})}, {"s", "é\"\\"}});
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["value"], (json{{"a", json::array({1, "x", nullptr})}, {"s", "é\"\\"}}));
    auto call_seen = rec.wait(named("echo"));
    ASSERT_TRUE(call_seen);
    // The handler sees the label of the window whose page made the call.
    EXPECT_EQ(call_seen->window, "main");

    a = call(m, 2, "fail");
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"], "nope");  // only the outermost text

    // Plugin commands the overlay page may not use; the static id gives 101, 102 and 103, apart
    // from every other id.
    for (const char* refused : {"plugin:log|log", "plugin:process|exit", "plugin:window|set_title"}) {
      static int id = 100;
      a = call(r, ++id, refused);
      EXPECT_EQ(a["ok"], false) << refused;
      EXPECT_NE(a.value("error", "").find("not allowed"), std::string::npos) << refused;
    }
    // App plugin commands are open to both pages, and window|title answers for the calling page's
    // own window.
    a = call(r, 3, "plugin:app|version");
    EXPECT_EQ(a["value"], "0.2.9");
    a = call(m, 4, "plugin:app|name");
    EXPECT_EQ(a["value"], "Quillmoran");
    a = call(m, 5, "plugin:window|title");
    EXPECT_EQ(a["value"], "Test main window");
    a = call(r, 5, "plugin:window|title");
    EXPECT_EQ(a["value"], "Recording");
    a = call(m, 6, "slow");
    EXPECT_EQ(a["value"], "late");
    a = call(m, 7, "drop");
    EXPECT_EQ(a["ok"], false);
    // The image plugin is refused as unsupported for any path, so no file is read.
    a = call(m, 8, "plugin:image|from_path", {{"path", "/etc/passwd"}});
    EXPECT_EQ(a["ok"], false);
    EXPECT_NE(a.value("error", "").find("not supported"), std::string::npos);
    // Arguments must be an object; an array is refused before the handler is reached.
    a = call(m, 12, "echo", json::array({1, 2}));
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"], "Invalid command arguments");
    // Messages that are not an object, or lack a string cmd, are all refused with one text; the
    // ids run from 201 to 204.
    for (const json& bad : {json(42), json("echo"), json{{"args", json::object()}}, json{{"cmd", 7}}}) {
      static int id = 200;
      ++id;
      ASSERT_TRUE(shell.emit_all("raw", {{"only", m}, {"id", id}, {"message", bad}}));
      auto got = rec.wait(result_of(id, m));
      ASSERT_TRUE(got) << bad;
      EXPECT_EQ(got->args["ok"], false) << bad;
      EXPECT_EQ(got->args["error"], "Invalid command message") << bad;
    }
    // The overlay may set its window's shadow.
    a = call(r, 9, "plugin:window|set_shadow", {{"value", false}});
    EXPECT_EQ(a["ok"], true);

    // A page hides its own window.
    ASSERT_TRUE(shell.show_window("recording"));
    a = call(r, 10, "plugin:window|is_visible");
    EXPECT_EQ(a["value"], true);

    // A name with a NUL in it is refused whole: the part before the NUL does not run.
    const std::size_t echoes = rec.count(named("echo"));
    // Lengths include the NUL: 4 + 1 + 19 = 24, 18 + 1 = 19 and 18 + 1 + 1 = 20 bytes, so each
    // string keeps its tail.
    for (const std::string& cut : {std::string("echo\0plugin:process|exit", 24),
                                   std::string("plugin:window|hide\0", 19), std::string("plugin:window|hide\0x", 20)}) {
      static int id = 300;
      a = call(r, ++id, cut);
      EXPECT_EQ(a["ok"], false) << id;
      EXPECT_EQ(a["error"], "Invalid command message") << id;
    }
    // So is a name with an unpaired UTF-16 surrogate (its UTF-8 form would end there); a pair
    // is one character of the name.
    const auto post_from_page = [&](const std::string& cmd) -> std::string {
      auto p = std::make_shared<std::promise<qm::Result<std::string>>>();
      auto fut = p->get_future();
      const std::string js =
          "try { await window.webkit.messageHandlers.qm.postMessage({cmd: '" + cmd +
          "', args: {}}); return 'ran'; } catch (e) { return typeof e === 'string' ? e : e.message; }";
      // The callback gets the script's value as JSON text, which is parsed as a string below.
      shell.post([&, p, js] { shell.evaluate("recording", js, [p](qm::Result<std::string> r) { p->set_value(r); }); });
      if (fut.wait_for(10s) != std::future_status::ready) return "no answer";
      auto r = fut.get();
      return r ? json::parse(*r).get<std::string>() : "evaluate failed: " + r.error().text();
    };
    // A lone high surrogate at the end, a lone low one, a high one followed by a letter, a leading
    // high one and a reversed pair.
    for (const char* cut : {"echo\\ud800", "plugin:window|hide\\udc00", "plugin:window|hide\\ud800x", "\\ud800echo",
                            "echo\\udfa4\\ud83c"})
      EXPECT_EQ(post_from_page(cut), "Invalid command message") << cut;
    EXPECT_EQ(post_from_page("echo\\ud83c\\udfa4"), "ran");
    // The valid pair arrives as one character: "echo" plus its four UTF-8 bytes, recorded exactly
    // once.
    EXPECT_EQ(rec.count(named("echo\xF0\x9F\x8E\xA4")), 1u);
    EXPECT_EQ(rec.count(named("echo")), echoes);
    // No hide from a cut name ran, so the overlay shown above is still up.
    EXPECT_TRUE(on_main([&] { return shell.is_visible("recording"); }));

    // A page hiding its own window leaves the other window alone.
    a = call(r, 11, "plugin:window|hide");
    EXPECT_EQ(a["ok"], true);
    EXPECT_FALSE(on_main([&] { return shell.is_visible("recording"); }));
    EXPECT_TRUE(on_main([&] { return shell.is_visible("main"); }));
  });
}

TEST_F(ShellTest, EventsReachBothPagesIntact) {
  run([&] {
    // Quotes, backslashes, closing script tags, the U+2028 and U+2029 line separators, nested
    // values and non-ASCII text must all survive being passed into page script.
    const json payload = {{"text", "quote \" backslash \\ </script><script>alert(1)</script> \u2028 \u2029 end"},
                          {"nested", json::array({1.5, true, nullptr, "'single'"})},
                          {"unicode", "中文 🎤"}};
    // Sent via the overlay's label, yet both pages must get it.
    ASSERT_TRUE(shell.emit_via("recording", "tricky", payload));
    for (const char* page : {"/index.html", "/recording.html"}) {
      auto got = rec.wait([&](const CommandCall& c) {
        return c.name == "got_event" && c.args.value("page", "") == page && c.args.value("name", "") == "tricky";
      });
      ASSERT_TRUE(got) << page;
      EXPECT_EQ(got->args["payload"], payload) << page;
    }
    ASSERT_TRUE(shell.emit_all("plain", "</script>\\"));
    auto got =
        rec.wait([&](const CommandCall& c) { return c.name == "got_event" && c.args.value("name", "") == "plain"; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args["payload"], "</script>\\");
    // An unknown label gives false and nothing is sent.
    EXPECT_FALSE(shell.emit_via("nope", "x"));
  });
}

// The test helper that runs script in a page: values as JSON, awaited promises, thrown errors.
TEST_F(ShellTest, EvaluateAnswersJsonOrTheError) {
  run([&] {
    // No timeout: fut.get blocks until the evaluate callback answers.
    auto eval = [&](const std::string& label, const std::string& js) {
      auto p = std::make_shared<std::promise<qm::Result<std::string>>>();
      auto fut = p->get_future();
      shell.post([&, p, label, js] { shell.evaluate(label, js, [p](qm::Result<std::string> r) { p->set_value(r); }); });
      return fut.get();
    };
    struct Case {
      std::string js;
      std::optional<json> value;  // nothing: an error
    };
    // Values come back as JSON text: undefined and a body without return both give null, while a
    // throw, a rejected promise and a syntax error give an error.
    const std::vector<Case> cases = {
        {"return {a: [1, 'x', null], b: document.location.pathname}",
         json{{"a", json::array({1, "x", nullptr})}, {"b", "/index.html"}}},
        {"return await new Promise((ok) => setTimeout(() => ok('late \u2028 中'), 20))", json("late \u2028 中")},
        {"return undefined", json(nullptr)},
        {"const x = 1;", json(nullptr)},
        {"throw new Error('boom')", std::nullopt},
        {"return await Promise.reject(new Error('no'))", std::nullopt},
        {"this is not script", std::nullopt},
    };
    for (const auto& c : cases) {
      auto r = eval("main", c.js);
      if (!c.value) {
        EXPECT_FALSE(r) << c.js;
        continue;
      }
      ASSERT_TRUE(r) << c.js << ": " << r.error().text();
      EXPECT_EQ(json::parse(*r), *c.value) << c.js;
    }
    auto r = eval("nope", "return 1");
    ASSERT_FALSE(r);
    // An unknown label is an error with this exact text, not an empty value.
    EXPECT_EQ(r.error().text(), "window not found");
    r = eval("recording", "return location.pathname");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(json::parse(*r), "/recording.html");
  });
}

// The web processes started for this test process (they run below it, through any sandbox helper).
std::vector<pid_t> web_processes() {
  // Walks this process's descendants breadth-first through the main thread's children files. The
  // loop runs by index because push_back can invalidate iterators while all grows.
  std::vector<pid_t> all{::getpid()}, out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::ifstream kids("/proc/" + std::to_string(all[i]) + "/task/" + std::to_string(all[i]) + "/children");
    for (pid_t c; kids >> c;) {
      all.push_back(c);
      std::ifstream comm("/proc/" + std::to_string(c) + "/comm");
      std::string name;
      std::getline(comm, name);
      // A process's comm holds at most 15 characters, hence the cut-off name.
      if (name.starts_with("WebKitWebProces")) out.push_back(c);
    }
  }
  return out;
}

TEST_F(ShellTest, BothPagesShareOneWebProcessEachWithItsOwnBridge) {
  qm::log::Capture cap;
  run([&] {
    // Views of an earlier case may still be going away.
    EXPECT_TRUE(eventually([] { return web_processes().size() == 1; }, 15s, 100ms))
        << web_processes().size() << " web processes";
    // Each page still speaks through its own bridge, under its own window label.
    EXPECT_EQ(call("/index.html", 41, "echo", {{"who", "main"}})["value"], json({{"who", "main"}}));
    EXPECT_EQ(call("/recording.html", 42, "echo", {{"who", "overlay"}})["value"], json({{"who", "overlay"}}));
    // Each echo is recorded under the label of the window whose bridge carried it.
    auto from_overlay = rec.wait([](const CommandCall& c) { return c.name == "echo" && c.window == "recording"; });
    auto from_main = rec.wait([](const CommandCall& c) { return c.name == "echo" && c.window == "main"; });
    ASSERT_TRUE(from_overlay);
    ASSERT_TRUE(from_main);
    EXPECT_EQ(from_overlay->args, json({{"who", "overlay"}}));
    EXPECT_EQ(from_main->args, json({{"who", "main"}}));
  });
  // The views were built without a complaint of GLib or WebKit.
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find("glib:"), std::string::npos) << line;
}

TEST_F(ShellTest, NavigationAwayIsRefused) {
  qm::log::Capture capture;
  run([&] {
    // Remote addresses and another host of the app's own scheme are all refused, each with its own
    // log line, and the page stays put.
    for (const std::string url : {"https://example.com/", "http://127.0.0.1:5999/", "qm://other/x"}) {
      ASSERT_TRUE(shell.emit_all("navigate", {{"only", "/index.html"}, {"url", url}}));
      const std::string line = "Refused navigation of window main to " + url;
      (void)eventually([&] { return capture.contains(line); }, 10s, 25ms);
      EXPECT_TRUE(capture.contains(line)) << url;
      EXPECT_EQ(on_main([&] { return shell.current_uri("main"); }), "qm://app/index.html");
    }
    // A dropped file would be a navigation to a file address (the engine itself refuses it from here).
    ASSERT_TRUE(shell.emit_all("navigate", {{"only", "/index.html"}, {"url", "file:///etc/passwd"}}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(on_main([&] { return shell.current_uri("main"); }), "qm://app/index.html");
    // The page reports what its open call gave, and no window appears under an empty label.
    ASSERT_TRUE(shell.emit_all("open", {{"only", "/index.html"}, {"url", "https://example.com/popup"}}));
    auto opened = rec.wait(named("opened", "/index.html"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->args["none"], true);
    EXPECT_FALSE(shell.has_window(""));
    // The page still answers events and was never reloaded.
    ASSERT_TRUE(shell.emit_all("still_there", json(nullptr)));
    EXPECT_TRUE(rec.wait([](const CommandCall& c) {
      return c.name == "got_event" && c.args.value("name", "") == "still_there" &&
             c.args.value("page", "") == "/index.html";
    }));
    EXPECT_EQ(rec.count(named("page_ready", "/index.html")), 1u);
  });
}

TEST_F(ShellTest, DeclaredMainWindow) {
  // The first window the generated config declares, not the small test window.
  main_options = qm::context::build_generated_context().config.windows.at(0);
  run([&] {
    auto xid = on_main([&] { return shell.x11_window_id("main"); });
    ASSERT_TRUE(xid);
    (void)eventually([&] { return xwininfo_field(*xid, "Width") == 880; }, 5s, 25ms);
    EXPECT_EQ(xwininfo_field(*xid, "Width"), 880);
    EXPECT_EQ(xwininfo_field(*xid, "Height"), 640);
    // Centred on the 1280 x 800 monitor: (1280 - 880) / 2 = 200 and (800 - 640) / 2 = 80.
    EXPECT_EQ(xwininfo_field(*xid, "Absolute upper-left X"), (1280 - 880) / 2);
    EXPECT_EQ(xwininfo_field(*xid, "Absolute upper-left Y"), (800 - 640) / 2);
    const std::string props = run_cmd("xprop -id " + std::to_string(*xid));
    EXPECT_NE(props.find("program specified minimum size: 880 by 640"), std::string::npos) << props;
    EXPECT_NE(props.find("_MOTIF_WM_HINTS"), std::string::npos) << props;  // no system frame
    // Unlike the overlay, the main window shows in the taskbar.
    EXPECT_EQ(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
    EXPECT_NE(props.find("WM_NAME(UTF8_STRING) = \"Quillmoran\""), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL)"), std::string::npos);  // the default window icon
    // The declared main window has the focus once it is up.
    EXPECT_EQ(focused_window(), static_cast<long>(*xid));
  });
}

// The pages keep their settings (theme, language) in web storage across runs.
TEST_F(ShellTest, WebStoragePersists) {
  // A per-process identifier gives a fresh storage folder, so the first run finds nothing stored.
  identifier = "test.quillmoran.storage-" + std::to_string(::getpid());
  const std::string value = "dark " + std::to_string(::getpid());
  run([&] {
    auto ready = rec.wait(named("page_ready", "/index.html"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->args["stored"], nullptr);
    ASSERT_TRUE(shell.emit_all("store", {{"only", "/index.html"}, {"value", value}}));
    ASSERT_TRUE(rec.wait(named("stored", "/index.html")));
    // The engine writes web storage to disk in the background: wait until it is there.
    std::string utf16;
    // The value is ASCII, so its UTF-16LE form is each byte followed by a NUL; the file is
    // searched for either form.
    for (char ch : value) utf16 += std::string{ch, '\0'};
    const auto folder = std::filesystem::path(g_get_user_data_dir()) / identifier / "webview" / "localstorage";
    bool written = false;
    // Up to 400 rounds of 25 ms, about 10 s, for the engine to flush to disk.
    for (int i = 0; i < 400 && !written; ++i) {
      std::error_code ec;
      // The error code swallows a folder that does not exist yet, which reads as empty.
      for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (data.find(value) != std::string::npos || data.find(utf16) != std::string::npos) written = true;
      }
      if (!written) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(written);
  });
  // Cleared so the wait in the second run finds only that run's page_ready.
  rec.calls.clear();
  {
    // A second shell with the same identifier reads what the first one stored.
    WebShellGtk again;
    auto c = config();
    c.setup = [&](qm::platform::WebShell&) -> qm::Status {
      // Detached, and it quits the shell itself whether or not the page reported.
      std::thread([&] {
        auto ready = rec.wait(named("page_ready", "/index.html"));
        EXPECT_TRUE(ready);
        if (ready) {
          EXPECT_EQ(ready->args["stored"], value);
        }
        again.quit(0);
      }).detach();
      return {};
    };
    auto r = again.run(std::move(c));
    ASSERT_TRUE(r);
  }
  std::error_code ec;
  // Removes the per-process folder; errors are ignored.
  std::filesystem::remove_all(std::filesystem::path(g_get_user_data_dir()) / identifier, ec);
}

// Counts visible toplevels of popup type on the main thread; the case below counts its context
// menu this way.
int visible_popups() {
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_POPUP && gtk_widget_get_visible(GTK_WIDGET(w))) ++n;
  }
  // Frees only the list; the windows in it are not released.
  g_list_free(all);
  return n;
}

TEST_F(ShellTest, ContextMenuOnlyInEditableFields) {
  run([&] {
    // The test main window lies at (10, 10); its page has a text field at (20, 200).
    run_cmd("xdotool mousemove 310 110 click 3");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(on_main([] { return visible_popups(); }), 0);
    // The left click puts focus in the field first; then the right click must open one menu.
    run_cmd("xdotool mousemove 80 225 click 1 click 3");
    int popups = 0;
    (void)eventually([&] { return (popups = on_main([] { return visible_popups(); })) != 0; }, 2500ms, 25ms);
    EXPECT_EQ(popups, 1);
    // Escape closes the menu before the shell quits.
    run_cmd("xdotool key Escape");
  });
}

TEST_F(ShellTest, ForeignPageGetsNoAnswer) {
  run([&] {
    // The script sets the title from its message's outcome, so the case reads the result from
    // outside through page_title.
    const std::string html =
        "<html><body><script>window.webkit.messageHandlers.qm.postMessage({cmd: 'echo', args: {}})"
        ".then(() => { document.title = 'answered'; }, (e) => { document.title = 'refused: ' + "
        "(e && e.message ? e.message : e); });</script></body></html>";
    // A page under a foreign origin loaded into the main view, with the same message handler in
    // reach.
    ASSERT_TRUE(on_main([&] { return shell.load_foreign_html("main", html, "https://example.test/"); }));
    std::string title;
    (void)eventually(
        [&] {
          title = on_main([&] { return shell.page_title("main"); });
          return title.starts_with("refused") || title == "answered";
        },
        10s, 25ms);
    EXPECT_TRUE(title.starts_with("refused")) << title;
    // The refusal happens before the command handler, which records no echo.
    EXPECT_EQ(rec.count(named("echo")), 0u);
  });
}

TEST_F(ShellTest, PagePolicyBlocksNetworkAccess) {
  run([&] {
    // The page's fetch to a remote address must raise a policy violation under connect-src and
    // then fail.
    ASSERT_TRUE(shell.emit_all("fetch", {{"only", "/index.html"}, {"url", "https://example.com/data"}}));
    auto v = rec.wait(named("csp_violation", "/index.html"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->args["directive"], "connect-src");
    auto f = rec.wait(named("fetched", "/index.html"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->args["ok"], false);
  });
}

// The area of the main window's web view that each of its draws covered (main thread only).
struct ViewDraws {
  std::mutex mu;
  std::vector<GdkRectangle> clips;

  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer user) {
    auto* self = static_cast<ViewDraws*>(user);
    GdkRectangle clip{};
    // Only draws with a clip rectangle are recorded.
    if (gdk_cairo_get_clip_rectangle(cr, &clip)) {
      std::lock_guard lock(self->mu);
      self->clips.push_back(clip);
    }
    // FALSE lets the view's own drawing go on.
    return FALSE;
  }
  std::vector<GdkRectangle> take() {
    std::lock_guard lock(mu);
    // Returns everything gathered so far and leaves the list empty.
    return std::exchange(clips, {});
  }
};

// Takes the single child of the last toplevel with that title as its view, or nullptr when none
// matches.
GtkWidget* web_view_of_window_titled(const char* title) {
  GtkWidget* view = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) view = gtk_bin_get_child(GTK_BIN(l->data));
  g_list_free(all);
  return view;
}

// A frame of the page redraws only the part of the window that changed: a small element that
// changes colour redraws about its own area, not the whole view (drawn through an accelerated
// compositor, every frame redraws the whole view).
TEST_F(ShellTest, AChangeOfASmallElementRedrawsOnlyItsArea) {
  ViewDraws draws;
  run([&] {
    GtkWidget* view = on_main([] { return web_view_of_window_titled("Test main window"); });
    ASSERT_NE(view, nullptr);
    // Connected on the main thread; draws outlives run(), so its address stays valid as long as
    // the handler is connected.
    const gulong handler =
        on_main([&] { return g_signal_connect(view, "draw", G_CALLBACK(&ViewDraws::on_draw), &draws); });
    auto eval = [&](const std::string& js) {
      auto p = std::make_shared<std::promise<qm::Result<std::string>>>();
      auto fut = p->get_future();
      shell.post([&, p, js] { shell.evaluate("main", js, [p](qm::Result<std::string> r) { p->set_value(r); }); });
      return fut.get();
    };
    // A 10 x 10 square at (200, 100) of the page, drawn once before the change.
    ASSERT_TRUE(
        eval("const d = document.createElement('div'); d.id = 'dot';"
             "d.style.cssText = 'position:absolute;left:200px;top:100px;width:10px;height:10px;"
             "background:rgb(200,0,0)'; document.body.appendChild(d); return 1"));
    // The square in the view's own coordinates, which is what the clip rectangles use.
    const GdkRectangle dot{200, 100, 10, 10};
    auto covers_dot = [&](const std::vector<GdkRectangle>& seen) {
      return std::any_of(seen.begin(), seen.end(),
                         [&](const GdkRectangle& r) { return gdk_rectangle_intersect(&r, &dot, nullptr); });
    };
    std::vector<GdkRectangle> seen;
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& r : draws.take()) seen.push_back(r);
          return covers_dot(seen);
        },
        10s, 25ms))
        << "the square was never drawn";
    // Draws left over from the page's start are dropped so only those of the colour change are
    // judged.
    std::this_thread::sleep_for(500ms);  // what else the page had to draw at its start
    (void)draws.take();

    ASSERT_TRUE(eval("document.getElementById('dot').style.background = 'rgb(0,0,200)'; return 1"));
    seen.clear();
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& r : draws.take()) seen.push_back(r);
          return covers_dot(seen);
        },
        10s, 25ms))
        << "the change was never drawn";
    // Disconnected before the checks, so no later draw lands in draws.
    on_main([&] { g_signal_handler_disconnect(view, handler); });
    for (const auto& r : seen) {
      // 40 x 40 = 1600 pixels leaves room around the 10 x 10 = 100-pixel change, while a
      // whole-view draw of the 400 x 300 window would far exceed it.
      EXPECT_LE(r.width * r.height, 40 * 40) << "a draw of " << r.width << " x " << r.height << " at (" << r.x << ", "
                                             << r.y << ") for a change of 10 x 10 at (200, 100)";
    }
  });
}

TEST(WebShellState, OneValuePerType) {
  // The shell is never run, so no window exists and no display is needed.
  WebShellGtk shell;  // no display needed: nothing runs
  struct Engine {
    int id;
  };
  qm::platform::SharedState& state = shell.shared_state();
  EXPECT_EQ(state.get<Engine>(), nullptr);
  EXPECT_TRUE(state.manage(std::make_shared<Engine>(Engine{1})));
  // A second value of the same type is turned down and the first one stays.
  EXPECT_FALSE(state.manage(std::make_shared<Engine>(Engine{2})));  // the first value stays
  ASSERT_NE(state.get<Engine>(), nullptr);
  EXPECT_EQ(state.get<Engine>()->id, 1);
  EXPECT_EQ(state.get<int>(), nullptr);
  // Window calls on a shell that has not run find no window and return false.
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_FALSE(shell.show_window("main"));
  EXPECT_FALSE(shell.emit_via("recording", "x"));
}

}  // namespace
