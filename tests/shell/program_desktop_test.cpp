// The real program under the headless desktop: started as a user starts it, with its data folder
// given through the XDG folders of its environment, on a session bus of the test's own, watched
// through its log file, its windows and its notification-area icon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/program_env.h"
#include "fixtures/run_command.h"
#include "platform/tray_watcher.h"

// Last: Xlib's macros clash with names in the headers above.
#include "fixtures/wm_close.h"

#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::map_state;
using qm::testing::pump_for;
using qm::testing::pump_until;
using qm::testing::request_close;
using Lines = std::vector<std::string>;

// The test program's folder and its own session bus (the program inherits the bus address).
const auto& kEnv = qm::testing::add_program_env("program");

void to_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
}

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The X window of a visible top-level window with this exact title, if there is one.
std::optional<unsigned long> visible_window(const std::string& title) {
  auto [out, rc] = qm::testing::run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  if (rc != 0 || out.empty()) return std::nullopt;
  return std::stoul(out);
}
std::string focused_window_name() {
  return qm::testing::run("xdotool getwindowfocus getwindowname 2>/dev/null").first;
}

// A connection of the test's own to the display, with the client messages that the root window
// gets: what a window manager would be asked to do.
class RootMessages {
 public:
  RootMessages() : dpy_(XOpenDisplay(nullptr)) {
    if (dpy_) {
      XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
      XSync(dpy_, False);
    }
  }
  ~RootMessages() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  RootMessages(const RootMessages&) = delete;
  RootMessages& operator=(const RootMessages&) = delete;
  Display* display() { return dpy_; }

  // Waits until window has asked to be iconified (ICCCM: WM_CHANGE_STATE with IconicState).
  bool wait_iconify_request(unsigned long window, std::chrono::milliseconds timeout) {
    constexpr long kIconicState = 3;
    const Atom change_state = XInternAtom(dpy_, "WM_CHANGE_STATE", False);
    return pump_until(
        [&] {
          while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == ClientMessage && ev.xclient.window == window && ev.xclient.message_type == change_state &&
                ev.xclient.data.l[0] == kIconicState)
              return true;
          }
          return false;
        },
        timeout);
  }

  // What a window manager does with a window that asked to be iconified: it unmaps it and marks
  // it iconic (ICCCM). The client brings it back by mapping it again.
  void iconify(unsigned long window) {
    constexpr long kIconicState = 3;
    const Atom wm_state = XInternAtom(dpy_, "WM_STATE", False);
    const long state[2] = {kIconicState, 0};
    XChangeProperty(dpy_, window, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XUnmapWindow(dpy_, window);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

// trayer, the XEmbed tray manager, until the end of the scope.
class Trayer {
 public:
  Trayer() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      to_file(kEnv.dir() / "trayer.log");
      ::execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
               "--SetDockType", "false", "--SetPartialStrut", "false", "--transparent", "false", nullptr);
      ::_exit(127);
    }
  }
  ~Trayer() {
    sh("xdotool mouseup 1 mouseup 3 >/dev/null 2>&1");
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Trayer(const Trayer&) = delete;
  Trayer& operator=(const Trayer&) = delete;

 private:
  pid_t pid_;
};

// Each file under dir with its size and time of change, but those under the folders skipped.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files_under(const fs::path& dir,
                                                                                 const std::vector<fs::path>& skipped) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (std::find(skipped.begin(), skipped.end(), it->path()) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[it->path().string()] = {it->file_size(), it->last_write_time()};
  }
  return out;
}

const Lines kStartLines = {
    "Quillmoran starting...",
    "Settings loaded: hotkey=Ctrl+Shift+KeyV",
    "Registering global hotkey Ctrl+Shift+KeyV...",
    "Global hotkey Ctrl+Shift+KeyV registered",
    "Creating system tray...",
    "System tray created",
    "Pre-creating recording window (hidden)",
    "App setup complete",
};

// Each line of want appears in got, in this order.
::testing::AssertionResult in_order(const Lines& got, const Lines& want) {
  auto at = got.begin();
  for (const auto& w : want) {
    at = std::find(at, got.end(), w);
    if (at == got.end()) return ::testing::AssertionFailure() << "missing or out of order: " << w;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// The log file's lines at level ERROR.
Lines error_lines(const qm::testing::ProgramRun& p) {
  Lines out;
  std::istringstream in(slurp(p.log_file()));
  for (std::string line; std::getline(in, line);)
    if (line.find("][ERROR] ") != std::string::npos) out.push_back(line);
  return out;
}

class ProgramDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display (run under scripts/test.sh)";
  }
  // Main is shown at start; a close request hides it.
  void hide_main() {
    auto main = visible_window("Quillmoran");
    ASSERT_TRUE(pump_until([&] { return (main = visible_window("Quillmoran")).has_value(); }, 20s)) << "main not shown";
    request_close(*main);
    ASSERT_TRUE(pump_until([] { return !visible_window("Quillmoran"); }, 10s)) << "the close request did not hide main";
  }
};

// Under a StatusNotifierWatcher of the test's own: the item's Activate is the left click.
TEST_F(ProgramDesktop, StartsWithDefaultsAndEndsFromTheStatusNotifierMenu) {
  qm::testing::TestWatcher watcher;
  ASSERT_TRUE(watcher.take_name());
  qm::testing::ProgramRun p(kEnv.dir() / "sni");
  p.start(QM_PROGRAM);
  ASSERT_TRUE(p.wait_log("App setup complete")) << p.out() << p.err();
  EXPECT_TRUE(in_order(p.log(), kStartLines)) << p.out();
  EXPECT_FALSE(fs::exists(p.data_dir() / "settings.json")) << "start-up wrote the settings";
  EXPECT_TRUE(in_order(qm::testing::log_messages(p.out()), kStartLines)) << "standard output has the lines too";

  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); }, 10s)) << "the item did not register";
  const std::string item = watcher.items.back();
  ASSERT_NO_FATAL_FAILURE(hide_main());

  std::string error;
  GVariant* r = qm::testing::call(watcher.conn(), item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                  g_variant_new("(ii)", 10, 10), &error);
  ASSERT_NE(r, nullptr) << error;
  g_variant_unref(r);
  EXPECT_TRUE(pump_until([] { return visible_window("Quillmoran").has_value(); }, 10s)) << "main not shown";
  EXPECT_TRUE(pump_until([] { return focused_window_name().starts_with("Quillmoran"); }, 5s)) << focused_window_name();
  EXPECT_TRUE(p.wait_log("Tray icon left-clicked", 5s));

  // The menu as a panel reads it, and its one item chosen.
  GVariant* layout = nullptr;
  ASSERT_TRUE(pump_until([&] {
    layout = qm::testing::call(watcher.conn(), item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    return layout != nullptr;
  }));
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  Lines labels;
  gint32 exit_id = -1;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) {
      labels.emplace_back(label);
      exit_id = id;
    }
  }
  EXPECT_EQ(labels, Lines{"Exit"});
  r = qm::testing::call(watcher.conn(), item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                        g_variant_new("(is@vu)", exit_id, "clicked", g_variant_new_variant(g_variant_new_int32(0)), 0u),
                        &error);
  // The program ends on this event: it may leave the bus before its reply has gone out.
  if (r != nullptr) {
    g_variant_unref(r);
  } else {
    EXPECT_NE(error.find("org.freedesktop.DBus.Error.NoReply"), std::string::npos) << error;
  }
  EXPECT_EQ(p.wait_exit(20s), 0) << p.err();
  EXPECT_TRUE(p.has_log("Quitting app"));
  EXPECT_EQ(p.err().find("ERROR: AddressSanitizer"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("runtime error"), std::string::npos) << p.err();
}

// Under trayer: the XEmbed icon, clicked with the pointer.
TEST_F(ProgramDesktop, XembedIconShowsMainOnReleaseAndEndsFromItsMenu) {
  if (sh("command -v trayer >/dev/null") != 0) GTEST_SKIP() << "no trayer";
  const pid_t trayer = ::fork();
  if (trayer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    to_file(kEnv.dir() / "trayer.log");
    ::execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
             "--SetDockType", "false", "--SetPartialStrut", "false", "--transparent", "false", nullptr);
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      sh("xdotool mouseup 1 mouseup 3 >/dev/null 2>&1");
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{trayer};
  ASSERT_TRUE(pump_until([] { return visible_window("panel").has_value(); }, 10s)) << "trayer did not start";

  qm::testing::ProgramRun p(kEnv.dir() / "xembed");
  p.start(QM_PROGRAM);
  ASSERT_TRUE(p.wait_log("App setup complete")) << p.out() << p.err();
  std::optional<unsigned long> icon;
  ASSERT_TRUE(pump_until([&] { return (icon = visible_window("Quillmoran - AI Dictation")).has_value(); }, 10s))
      << "trayer did not embed the icon";
  auto [geo, rc] = qm::testing::run("xdotool getwindowgeometry --shell " + std::to_string(*icon));
  ASSERT_EQ(rc, 0);
  auto field = [&](const std::string& key) { return std::atoi(geo.c_str() + geo.find(key + "=") + key.size() + 1); };
  const std::string at =
      std::to_string(field("X") + field("WIDTH") / 2) + " " + std::to_string(field("Y") + field("HEIGHT") / 2);
  ASSERT_NO_FATAL_FAILURE(hide_main());

  ASSERT_EQ(sh("xdotool mousemove " + at + " mousedown 1"), 0);
  pump_for(500ms);
  EXPECT_FALSE(visible_window("Quillmoran")) << "the press alone showed main";
  EXPECT_FALSE(p.has_log("Tray icon left-clicked"));
  ASSERT_EQ(sh("xdotool mouseup 1"), 0);
  EXPECT_TRUE(pump_until([] { return visible_window("Quillmoran").has_value(); }, 10s))
      << "the release did not show main";
  EXPECT_TRUE(p.wait_log("Tray icon left-clicked", 5s));

  // The right button opens the menu (a pop-up of the program's own); letting go on its item chooses it.
  const auto before = qm::testing::run("xdotool search --onlyvisible --class dev.quillmoran.app").first;
  ASSERT_EQ(sh("xdotool mousemove " + at + " mousedown 3"), 0);
  std::optional<unsigned long> menu;
  ASSERT_TRUE(pump_until(
      [&] {
        auto [now, rc2] = qm::testing::run("xdotool search --onlyvisible --class dev.quillmoran.app");
        std::istringstream in(now);
        for (std::string id; in >> id;)
          if (before.find(id) == std::string::npos && id != std::to_string(*icon)) menu = std::stoul(id);
        return menu.has_value();
      },
      5s))
      << "no menu opened";
  auto [mgeo, rc3] = qm::testing::run("xdotool getwindowgeometry --shell " + std::to_string(*menu));
  ASSERT_EQ(rc3, 0);
  geo = mgeo;
  ASSERT_EQ(sh("xdotool mousemove " + std::to_string(field("X") + field("WIDTH") / 2) + " " +
               std::to_string(field("Y") + field("HEIGHT") / 2)),
            0);
  pump_for(200ms);
  ASSERT_EQ(sh("xdotool mouseup 3"), 0);
  EXPECT_EQ(p.wait_exit(20s), 0) << p.err();
  EXPECT_TRUE(p.has_log("Quitting app"));
  EXPECT_EQ(error_lines(p), Lines{}) << "a run that went well logged an error";
}

// No notification area at all (no watcher on the bus, no tray manager on the display): a close
// request minimizes main, which the taskbar can bring back, until a tray manager comes.
TEST_F(ProgramDesktop, WithoutANotificationAreaCloseMinimizesMainUntilATrayComes) {
  if (sh("command -v trayer >/dev/null") != 0) GTEST_SKIP() << "no trayer";
  RootMessages root;
  ASSERT_NE(root.display(), nullptr);
  qm::testing::ProgramRun p(kEnv.dir() / "no-tray");
  p.start(QM_PROGRAM);
  ASSERT_TRUE(p.wait_log("App setup complete")) << p.out() << p.err();
  std::optional<unsigned long> main;
  ASSERT_TRUE(pump_until([&] { return (main = visible_window("Quillmoran")).has_value(); }, 20s)) << "main not shown";
  const std::string why =
      "No notification area is there to bring the main window back: a close request minimizes it instead of hiding it";

  for (int n = 1; n <= 2; ++n) {
    request_close(*main);
    EXPECT_TRUE(root.wait_iconify_request(*main, 10s)) << "close request " << n << " did not minimize main";
    pump_for(300ms);
    EXPECT_EQ(map_state(*main), IsViewable) << "close request " << n << " hid main";
    const auto lines = p.log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), why), 1) << "after close request " << n;
  }

  // A tray manager comes and takes the icon: closing hides main again.
  Trayer trayer;
  ASSERT_TRUE(pump_until([] { return visible_window("Quillmoran - AI Dictation").has_value(); }, 10s))
      << "trayer did not embed the icon";
  request_close(*main);
  EXPECT_TRUE(pump_until([&] { return map_state(*main) == IsUnmapped; }, 10s)) << "the close request did not hide main";
  EXPECT_FALSE(root.wait_iconify_request(*main, 300ms));
  EXPECT_TRUE(p.running());
  p.terminate();
  EXPECT_TRUE(p.wait_exit(20s).has_value());
  EXPECT_EQ(p.sanitizer_report(), "");
  EXPECT_EQ(error_lines(p), Lines{}) << "a run that went well logged an error";
}

// The icon went to the status notifier; its watcher leaves while a tray manager runs beside it,
// which shows nothing of that icon: a close request then minimizes main instead of hiding it.
TEST_F(ProgramDesktop, AnIconWhoseWatcherLeftIsNotShownByATrayManagerBesideIt) {
  if (sh("command -v trayer >/dev/null") != 0) GTEST_SKIP() << "no trayer";
  RootMessages root;
  ASSERT_NE(root.display(), nullptr);
  qm::testing::TestWatcher watcher;
  ASSERT_TRUE(watcher.take_name());
  Trayer trayer;
  ASSERT_TRUE(pump_until([] { return visible_window("panel").has_value(); }, 10s)) << "trayer did not start";
  qm::testing::ProgramRun p(kEnv.dir() / "sni-beside-xembed");
  p.start(QM_PROGRAM);
  ASSERT_TRUE(p.wait_log("App setup complete")) << p.out() << p.err();
  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); }, 10s)) << "the item did not register";
  std::optional<unsigned long> main;
  ASSERT_TRUE(pump_until([&] { return (main = visible_window("Quillmoran")).has_value(); }, 20s)) << "main not shown";
  EXPECT_FALSE(visible_window("Quillmoran - AI Dictation")) << "the icon is in the tray manager too";

  watcher.drop_name();
  pump_for(300ms);
  request_close(*main);
  EXPECT_TRUE(root.wait_iconify_request(*main, 10s)) << "the close request did not minimize main";
  pump_for(300ms);
  EXPECT_EQ(map_state(*main), IsViewable) << "main hidden with its icon shown nowhere";
  EXPECT_TRUE(
      p.has_log("No notification area is there to bring the main window back: a close request minimizes it instead of "
                "hiding it"));
  EXPECT_TRUE(p.running());
  p.terminate();
  EXPECT_TRUE(p.wait_exit(20s).has_value());
  EXPECT_EQ(p.sanitizer_report(), "");
}

// The user starts the program while it runs: the running one shows its main window; the second
// start ends at once with one line and leaves no trace: no window, no grab, no file, no log line.
TEST_F(ProgramDesktop, SecondStartShowsTheRunningOneAndEndsWithoutATrace) {
  qm::testing::TestWatcher watcher;
  ASSERT_TRUE(watcher.take_name());
  qm::testing::ProgramRun first(kEnv.dir() / "first");
  first.start(QM_PROGRAM);
  ASSERT_TRUE(first.wait_log("App setup complete")) << first.out() << first.err();
  ASSERT_NO_FATAL_FAILURE(hide_main());
  pump_for(1s);

  // What the first's web engine writes is its own; everything else is compared.
  const std::vector<fs::path> engine = {first.data_dir() / "webview",
                                        first.home() / "cache" / "dev.quillmoran.app" / "webview"};
  const auto files = files_under(first.home(), engine);
  const std::string log_before = slurp(first.log_file());
  const std::string out_before = first.out();

  qm::testing::ProgramRun second(first, kEnv.dir() / "second");
  second.start(QM_PROGRAM);
  bool second_window = false;
  ASSERT_TRUE(pump_until(
      [&] {
        if (!qm::testing::run("xdotool search --pid " + std::to_string(second.pid()) + " 2>/dev/null").first.empty())
          second_window = true;
        return !second.running();
      },
      60s))
      << "the second start did not end";
  EXPECT_EQ(second.wait_exit(0s), 0) << second.err();
  EXPECT_EQ(second.out(), "Quillmoran is already running: its main window is shown\n");
  EXPECT_EQ(second.err(), "");
  EXPECT_FALSE(second_window) << "the second start made a window";

  EXPECT_TRUE(pump_until([] { return visible_window("Quillmoran").has_value(); }, 10s)) << "main not shown again";
  EXPECT_TRUE(first.wait_log("Another start asked for the main window", 5s));
  EXPECT_TRUE(first.running());

  EXPECT_EQ(files_under(first.home(), engine).size(), files.size());
  for (const auto& [path, before] : files_under(first.home(), engine)) {
    if (path == first.log_file().string() || path == (first.home() / "out.txt").string()) continue;
    auto it = files.find(path);
    ASSERT_NE(it, files.end()) << "new file " << path;
    EXPECT_EQ(it->second, before) << "changed: " << path;
  }
  // The first's own lines are added; none of the second's.
  const std::string log_after = slurp(first.log_file());
  EXPECT_EQ(log_after.substr(0, log_before.size()), log_before);
  const auto lines = first.log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Quillmoran starting..."), 1);
  EXPECT_EQ(first.out().substr(0, out_before.size()), out_before);
  EXPECT_FALSE(first.has_data("settings.json"));

  std::string error;
  EXPECT_TRUE(first.exit_from_tray(watcher, &error)) << error;
  EXPECT_EQ(first.wait_exit(20s), 0) << first.err();
  EXPECT_EQ(first.sanitizer_report(), "");
}

// A start that cannot reach the session bus cannot ask the running one to show itself: it gets
// as far as the hotkey, which the running one holds, and its failure says why it got there.
TEST_F(ProgramDesktop, SecondStartWithoutTheSessionBusSaysSo) {
  qm::testing::ProgramRun first(kEnv.dir() / "bus-first");
  first.start(QM_PROGRAM);
  ASSERT_TRUE(first.wait_log("App setup complete")) << first.out() << first.err();
  const std::string reason =
      "Start-up failed: Failed to register hotkey: The combination is taken by another program (no session bus: a "
      "running Quillmoran cannot be asked to show itself)\n";
  // A name without "=" is taken out of the environment (glibc's putenv).
  const std::vector<std::pair<const char*, std::string>> buses = {
      {"nowhere", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (kEnv.dir() / "no-bus").string()},
      {"unset", "DBUS_SESSION_BUS_ADDRESS"}};
  for (const auto& [name, bus] : buses) {
    qm::testing::ProgramRun second(first, kEnv.dir() / (std::string("bus-second-") + name));
    second.start(QM_PROGRAM, {bus});
    const auto status = second.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << name << ": the second start did not end";
    EXPECT_EQ(*status, 101) << name;
    EXPECT_NE(second.err().find(reason), std::string::npos) << name << ": " << second.err();
    EXPECT_FALSE(first.has_log("Another start asked for the main window")) << name;
  }
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(first.log_contains(reason.substr(0, reason.size() - 1))) << slurp(first.log_file());
  first.terminate();
  EXPECT_TRUE(first.wait_exit(20s).has_value());
  EXPECT_EQ(first.sanitizer_report(), "");
}

// No notification area: a close request minimized main (a window manager iconified it), and a
// second start brings it back.
TEST_F(ProgramDesktop, SecondStartBringsBackAMinimizedMain) {
  RootMessages root;
  ASSERT_NE(root.display(), nullptr);
  qm::testing::ProgramRun first(kEnv.dir() / "minimized-first");
  first.start(QM_PROGRAM);
  ASSERT_TRUE(first.wait_log("App setup complete")) << first.out() << first.err();
  std::optional<unsigned long> main;
  ASSERT_TRUE(pump_until([&] { return (main = visible_window("Quillmoran")).has_value(); }, 20s)) << "main not shown";
  request_close(*main);
  ASSERT_TRUE(root.wait_iconify_request(*main, 10s)) << "the close request did not minimize main";
  root.iconify(*main);
  ASSERT_TRUE(pump_until([&] { return map_state(*main) == IsUnmapped; }, 10s));
  pump_for(300ms);
  EXPECT_EQ(map_state(*main), IsUnmapped) << "main came back by itself";

  qm::testing::ProgramRun second(first, kEnv.dir() / "minimized-second");
  second.start(QM_PROGRAM);
  ASSERT_TRUE(pump_until([&] { return !second.running(); }, 60s)) << "the second start did not end";
  EXPECT_EQ(second.wait_exit(0s), 0) << second.err();
  EXPECT_TRUE(pump_until([&] { return map_state(*main) == IsViewable; }, 10s)) << "main not brought back";
  EXPECT_TRUE(first.wait_log("Another start asked for the main window", 5s));
  EXPECT_TRUE(first.running());
  first.terminate();
  EXPECT_TRUE(first.wait_exit(20s).has_value());
  EXPECT_EQ(first.sanitizer_report(), "");
}

// Another program holds the combination: start-up ends with the reason in its text and its log.
TEST_F(ProgramDesktop, HotkeyTakenByAnotherProgramEndsStartUpWithTheReason) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  const int keycode = XKeysymToKeycode(dpy, XK_v);
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(dpy, keycode, ControlMask | ShiftMask | extra, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);

  qm::testing::ProgramRun p(kEnv.dir() / "hotkey-taken");
  p.start(QM_PROGRAM);
  const auto status = p.wait_exit(60s);
  XCloseDisplay(dpy);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 101);
  const std::string reason = "Failed to register hotkey: The combination is taken by another program";
  EXPECT_NE(p.err().find(reason + "\n"), std::string::npos) << p.err();
  EXPECT_TRUE(p.log_contains(reason)) << slurp(p.log_file());
  EXPECT_FALSE(p.has_log("App setup complete"));
}

TEST_F(ProgramDesktop, HotkeyWithoutModifierEndsStartUp) {
  qm::testing::ProgramRun p(kEnv.dir() / "bad-hotkey");
  { std::ofstream(p.data_dir() / "settings.json") << R"({"hotkey": "KeyV"})"; }
  p.start(QM_PROGRAM);
  const auto status = p.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 101);  // as for every failed start-up
  const std::string reason = "Failed to register hotkey: Hotkey must include at least one modifier key";
  EXPECT_NE(p.err().find(reason), std::string::npos) << p.err();
  const std::string log = slurp(p.log_file());
  EXPECT_NE(log.find(reason), std::string::npos) << log;
  EXPECT_NE(p.out().find("the reason is also in " + p.log_file().string()), std::string::npos) << p.out();
  EXPECT_FALSE(p.has_log("App setup complete"));
  EXPECT_EQ(slurp(p.data_dir() / "settings.json"), R"({"hotkey": "KeyV"})") << "start-up changed the settings";
}

TEST_F(ProgramDesktop, FullLogFileIsStartedAfresh) {
  qm::testing::ProgramRun p(kEnv.dir() / "full-log");
  fs::create_directories(p.log_file().parent_path());
  { std::ofstream(p.log_file()) << std::string(39999, 'x') << '\n'; }
  ASSERT_EQ(fs::file_size(p.log_file()), 40000u);
  p.start(QM_PROGRAM);
  ASSERT_TRUE(p.wait_log("App setup complete")) << p.err();
  const std::string log = slurp(p.log_file());
  EXPECT_EQ(log.find('x' + std::string(10, 'x')), std::string::npos) << "the old lines are still there";
  ASSERT_FALSE(p.log().empty());
  EXPECT_EQ(p.log().front(), "Quillmoran starting...");
  EXPECT_LT(log.size(), 40000u);
}

}  // namespace
