// The X11 hotkey backend on the test display, driven by xdotool.
#include <gtest/gtest.h>

// Xlib after gtest: its macros clash with names in gtest.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/hotkey_recv.h"
#include "fixtures/run_command.h"
#include "platform/clipboard.h"
#include "platform/hotkey.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_hotkey.h"
#include "system/hotkey.h"

namespace qm::platform {
// Google Test finds this PrintTo by argument-dependent lookup in the event's namespace, so a
// failed EXPECT_EQ on events or vectors of events prints describe() text and not raw bytes.
void PrintTo(const HotkeyEvent& e, std::ostream* os) {
  *os << describe(e);
}
}  // namespace qm::platform

namespace {

using namespace std::chrono_literals;
using qm::platform::HotkeyCombo;
using qm::platform::HotkeyEvent;
using qm::platform::HotkeyPoll;
using qm::platform::HotkeyState;

using qm::testing::sh;

// Everything the channel delivers within the time.
std::vector<HotkeyEvent> drain(qm::platform::HotkeyBackend& b, std::chrono::milliseconds for_) {
  std::vector<HotkeyEvent> got;
  // The loop always runs for the whole time, even after events have arrived, so a surplus event,
  // such as one caused by autorepeat, is still collected and makes the comparison fail.
  auto end = std::chrono::steady_clock::now() + for_;
  while (std::chrono::steady_clock::now() < end) {
    auto p = b.try_recv();
    // Anything that is not an event, a closed channel included, only causes a 5 ms pause before
    // the next poll.
    if (p.kind == HotkeyPoll::Kind::event)
      got.push_back(p.event);
    else
      std::this_thread::sleep_for(5ms);
  }
  return got;
}

// The only sequence a single hold of a registered combination may produce: one press, then one
// release, both for that id.
std::vector<HotkeyEvent> one_hold(std::uint32_t id) {
  return {{id, HotkeyState::pressed}, {id, HotkeyState::released}};
}

// The code names a key position, such as "KeyV", and not a character.
HotkeyCombo ctrl_shift(std::string code) {
  HotkeyCombo c;
  c.modifiers.ctrl = c.modifiers.shift = true;
  c.code = std::move(code);
  return c;
}

// Finds the label in the output of `xset q`, skips the spaces after it and compares the next two
// characters with "on". For example, "Caps Lock:   off" gives "of", which is false. A label that
// is not found also gives false.
bool lock_on(const char* name) {
  auto q = qm::testing::run("xset q").first;
  auto at = q.find(name);
  return at != std::string::npos && q.compare(q.find_first_not_of(' ', at + std::string(name).size()), 2, "on") == 0;
}

class X11Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    // Autorepeat must be on, or the long-hold test would never see repeated key events to filter.
    ASSERT_TRUE(sh("xset r on"));
    backend = qm::platform::linux_backend::make_x11_hotkeys();
    auto r = backend->create_registry();
    ASSERT_TRUE(r) << r.error().text();
    // The registry is created from the shared backend, and the tests read events from that
    // backend.
    registry = std::move(*r);
  }
  // Releases every key the tests press, so an assertion that stops a test in the middle of a chord
  // does not leave modifiers held for the next test. Errors are discarded.
  void TearDown() override { sh("xdotool keyup v k shift ctrl alt 2>/dev/null"); }

  std::shared_ptr<qm::platform::HotkeyBackend> backend;
  std::unique_ptr<qm::platform::HotkeyRegistry> registry;
};

TEST_F(X11Hotkey, LongHoldWithAutorepeatGivesOnePressAndOneRelease) {
  auto id = registry->register_hotkey(ctrl_shift("KeyV"));
  ASSERT_TRUE(id) << id.error().text();
  // A two-second hold with autorepeat on makes the server send repeated events for V; the backend
  // must report only the first press.
  ASSERT_TRUE(sh("xdotool keydown ctrl+shift+v && sleep 2 && xdotool keyup v && xdotool keyup shift+ctrl"));
  // xdotool has already returned, so 400 ms only needs to cover delivery.
  EXPECT_EQ(drain(*backend, 400ms), one_hold(*id));
  // And again: the key's state was reset by the release.
  ASSERT_TRUE(sh("xdotool keydown ctrl+shift+v && sleep 0.3 && xdotool keyup v shift ctrl"));
  EXPECT_EQ(drain(*backend, 400ms), one_hold(*id));
}

TEST_F(X11Hotkey, WorksWithNumLockAndCapsLockOn) {
  auto id = registry->register_hotkey(ctrl_shift("KeyV"));
  ASSERT_TRUE(id) << id.error().text();
  // Each lock is toggled only when it is off, and then both are asserted on, so the grab has to
  // match a state that carries the lock modifiers.
  if (!lock_on("Num Lock:")) sh("xdotool key Num_Lock");
  if (!lock_on("Caps Lock:")) sh("xdotool key Caps_Lock");
  ASSERT_TRUE(lock_on("Num Lock:"));
  ASSERT_TRUE(lock_on("Caps Lock:"));
  sh("xdotool keydown ctrl+shift+v && sleep 2 && xdotool keyup v shift ctrl");
  auto got = drain(*backend, 400ms);
  // Both locks were on, so one toggle of each switches them off again for the tests that follow.
  sh("xdotool key Num_Lock Caps_Lock");
  EXPECT_FALSE(lock_on("Num Lock:"));
  EXPECT_EQ(got, one_hold(*id));
}

TEST_F(X11Hotkey, ReleaseIsSeenWhenTheModifiersGoFirst) {
  auto id = registry->register_hotkey(ctrl_shift("KeyV"));
  ASSERT_TRUE(id) << id.error().text();
  // Ctrl and Shift go up 0.2 s before V, so V's key-up arrives without those modifiers in its
  // state and must still be reported as the release.
  ASSERT_TRUE(
      sh("xdotool keydown ctrl+shift+v && sleep 0.2 && xdotool keyup ctrl+shift && sleep 0.2 && xdotool keyup v"));
  EXPECT_EQ(drain(*backend, 400ms), one_hold(*id));
}

// A thread asleep in recv() is woken by the key, press and release alike.
TEST_F(X11Hotkey, RecvWakesForTheKey) {
  auto id = registry->register_hotkey(ctrl_shift("KeyV"));
  ASSERT_TRUE(id) << id.error().text();
  auto press = qm::testing::recv_later(backend);
  // With no key pressed, the waiting thread is still blocked after 200 ms.
  EXPECT_EQ(press.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(sh("xdotool keydown ctrl+shift+v"));
  ASSERT_EQ(press.wait_for(5s), std::future_status::ready);
  // The second waiter starts before the key-up, so the release also has to wake a sleeping recv().
  auto release = qm::testing::recv_later(backend);
  ASSERT_TRUE(sh("xdotool keyup v shift ctrl"));
  ASSERT_EQ(release.wait_for(5s), std::future_status::ready);
  auto p = press.get();
  auto r = release.get();
  EXPECT_EQ(p.kind, HotkeyPoll::Kind::event);
  EXPECT_EQ(p.event, (HotkeyEvent{*id, HotkeyState::pressed}));
  EXPECT_EQ(r.kind, HotkeyPoll::Kind::event);
  EXPECT_EQ(r.event, (HotkeyEvent{*id, HotkeyState::released}));
}

TEST_F(X11Hotkey, OtherCombinationsAreNotReported) {
  auto id = registry->register_hotkey(ctrl_shift("KeyV"));
  ASSERT_TRUE(id) << id.error().text();
  // Each chord shares part of Ctrl+Shift+V but not all of it, so none of them may be reported.
  ASSERT_TRUE(sh("xdotool key ctrl+v shift+v ctrl+shift+k"));
  EXPECT_TRUE(drain(*backend, 300ms).empty());
}

TEST_F(X11Hotkey, UnregisteredCombinationIsSilent) {
  auto id = registry->register_hotkey(ctrl_shift("KeyV"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(registry->unregister_hotkey(*id));
  ASSERT_TRUE(sh("xdotool key ctrl+shift+v"));
  EXPECT_TRUE(drain(*backend, 300ms).empty());
  // Unregistering an id that is already gone reports failure.
  EXPECT_FALSE(registry->unregister_hotkey(*id));
}

TEST_F(X11Hotkey, DigitAndFunctionKeysByPosition) {
  HotkeyCombo alt1;
  alt1.modifiers.alt = true;
  alt1.code = "Digit1";
  HotkeyCombo ctrlf5;
  ctrlf5.modifiers.ctrl = true;
  ctrlf5.code = "F5";
  auto a = registry->register_hotkey(alt1);
  auto f = registry->register_hotkey(ctrlf5);
  // Two combinations by position, a digit and a function key, live side by side; their events come
  // in the order the keys were struck.
  ASSERT_TRUE(a && f);
  sh("xdotool key alt+1 ctrl+F5");
  EXPECT_EQ(drain(*backend, 300ms), (std::vector<HotkeyEvent>{{*a, HotkeyState::pressed},
                                                              {*a, HotkeyState::released},
                                                              {*f, HotkeyState::pressed},
                                                              {*f, HotkeyState::released}}));
}

TEST_F(X11Hotkey, CombinationHeldByAnotherClientIsRefused) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const int kc = qm::platform::linux_backend::x11_keycode_for("KeyK");
  // The second connection grabs the same key code with exactly Ctrl+Shift. XSync makes the grab
  // reach the server before the registry tries its own.
  XGrabKey(other, kc, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto r = registry->register_hotkey(ctrl_shift("KeyK"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The combination is taken by another program");
  // Closing the connection makes the X server drop that client's grabs, which is why the next
  // registration succeeds.
  XCloseDisplay(other);
  // Once the other client is gone the combination is free.
  auto again = registry->register_hotkey(ctrl_shift("KeyK"));
  ASSERT_TRUE(again) << again.error().text();
  sh("xdotool key ctrl+shift+k");
  EXPECT_EQ(drain(*backend, 300ms), one_hold(*again));
}

// The key is found by its position: a layout that puts another letter there changes nothing.
TEST_F(X11Hotkey, KeyIsFoundByPositionWhateverTheLayout) {
  auto id = registry->register_hotkey(ctrl_shift("KeyV"));
  ASSERT_TRUE(id) << id.error().text();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const KeyCode kc = static_cast<KeyCode>(qm::platform::linux_backend::x11_keycode_for("KeyV"));
  int per = 0;
  // per is the number of keysyms for each key code. The saved copy is written back at the end.
  KeySym* old = XGetKeyboardMapping(d, kc, 1, &per);
  std::vector<KeySym> saved(old, old + per);
  XFree(old);
  std::vector<KeySym> q(per, NoSymbol);
  // Only the first two columns get ü and Ü; the rest become NoSymbol.
  q[0] = XK_udiaeresis;
  if (per > 1) q[1] = XK_Udiaeresis;
  XChangeKeyboardMapping(d, kc, per, q.data(), 1);
  XSync(d, False);
  // Gives clients time to see the mapping change before xdotool looks the keysym up.
  std::this_thread::sleep_for(200ms);
  // xdotool finds the key for "ü" at the place of "v".
  sh("xdotool keydown ctrl+shift+udiaeresis && sleep 0.2 && xdotool keyup udiaeresis shift ctrl");
  auto got = drain(*backend, 400ms);
  // The old map is restored before the check, and got holds the result, so the layout comes back
  // whatever the outcome.
  XChangeKeyboardMapping(d, kc, per, saved.data(), 1);
  XSync(d, False);
  XCloseDisplay(d);
  EXPECT_EQ(got, one_hold(*id));
}

// Through the manager: a combination another client holds is refused with the manager's text,
// and the hotkey set before goes on working.
TEST_F(X11Hotkey, ManagerKeepsTheOldHotkeyWhenTheNewOneIsTaken) {
  // The manager takes over the registry, so it is the only path for registering from here on.
  qm::system::HotkeyManager mgr(std::move(registry));
  ASSERT_TRUE(mgr.set_hotkey("Ctrl+Shift+KeyV"));
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const int kc = qm::platform::linux_backend::x11_keycode_for("KeyK");
  // Ctrl+Alt+K is grabbed under four lock states (none, Caps Lock, Num Lock, both), so any
  // registration of that combination collides.
  for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(other, kc, ControlMask | Mod1Mask | lock, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto st = mgr.set_hotkey("Ctrl+Alt+KeyK");
  ASSERT_FALSE(st);
  // The manager reports its own text and not the backend's "taken by another program".
  EXPECT_EQ(st.error().text(), "Failed to register hotkey");
  EXPECT_EQ(mgr.hotkey_text(), "Ctrl+Shift+KeyV");
  ASSERT_TRUE(mgr.current_hotkey());
  auto id = mgr.current_hotkey()->id;
  // This press goes to the other client's grab; drain must then show only the hold of the old
  // hotkey.
  sh("xdotool key ctrl+alt+k");
  sh("xdotool keydown ctrl+shift+v && sleep 0.2 && xdotool keyup v shift ctrl");
  EXPECT_EQ(drain(*backend, 400ms), one_hold(id));
  XCloseDisplay(other);
}

// A private X server that the test can take away.
struct PrivateX {
  // -1 means that no server process is running under this object.
  pid_t pid = -1;
  std::string display;
  // A server on a display number of its own; a number that turns out to be taken is skipped.
  bool start() {
    std::random_device rd;
    for (int attempt = 0; attempt < 8; ++attempt) {
      // A random display number from 200 to 899, with up to eight tries. stop() reaps a server
      // that started but never answered.
      int n = 200 + static_cast<int>(rd() % 700);
      if (start_on(n)) return true;
      stop();
    }
    return false;
  }
  bool start_on(int n) {
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    // A lock file or a socket for the number means that another server may own it.
    if (access(lock.c_str(), F_OK) == 0 || access(sock.c_str(), F_OK) == 0) return false;
    display = ":" + std::to_string(n);
    pid = fork();
    // The child discards its output and runs Xvfb without TCP and without resets. Status 127 marks
    // a failed exec.
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "320x200x24",
             (char*)nullptr);
      _exit(127);
    }
    // Up to 100 tries, 50 ms apart, about 5 s in all. An exited child means failure; a successful
    // connection means the server is ready.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      if (Display* d = XOpenDisplay(display.c_str())) {
        XCloseDisplay(d);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On timeout pid stays set, so the caller's stop() kills the server.
    return false;
  }
  // SIGTERM: the server goes away for its clients all the same, and removes its lock and socket.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~PrivateX() { stop(); }
};

// Runs make() with DISPLAY pointing at the private server.
template <class F>
auto on_display(const std::string& display, F make) {
  // Only make() runs with the changed DISPLAY. Whatever it opens stays connected to the private
  // server after the variable is restored.
  std::string saved = std::getenv("DISPLAY");
  setenv("DISPLAY", display.c_str(), 1);
  auto r = make();
  setenv("DISPLAY", saved.c_str(), 1);
  return r;
}

// A lost X connection fails the clipboard's operations; the process goes on.
TEST(X11Lost, ServerGoneFailsTheClipboard) {
  PrivateX x;
  ASSERT_TRUE(x.start());
  auto cb = on_display(x.display, [] { return qm::platform::linux_backend::make_x11_clipboard(); });
  ASSERT_TRUE(cb) << cb.error().text();
  ASSERT_TRUE((*cb)->write_text("before"));
  x.stop();
  // Gives the clipboard's connection time to notice that the server has gone.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE((*cb)->write_text("after"));
  EXPECT_EQ((*cb)->read_text().kind, qm::platform::ClipboardRead::Kind::failed);
  EXPECT_FALSE((*cb)->clear());
}

// A lost X connection closes the channel; the process goes on.
TEST(X11Lost, ServerGoneClosesTheChannel) {
  PrivateX x;
  ASSERT_TRUE(x.start());
  auto backend = qm::platform::linux_backend::make_x11_hotkeys();
  // Only create_registry runs with DISPLAY pointing at the private server.
  auto reg = on_display(x.display, [&] { return backend->create_registry(); });
  ASSERT_TRUE(reg) << reg.error().text();
  ASSERT_TRUE((*reg)->register_hotkey(ctrl_shift("KeyV")));
  // The thread is already blocked in recv() when the server is stopped.
  auto waiter = qm::testing::recv_later(backend);
  x.stop();
  // A thread asleep in recv() wakes with the close.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  auto woke = waiter.get();
  EXPECT_EQ(woke.kind, HotkeyPoll::Kind::closed);
  EXPECT_EQ(woke.error, "Connection to the X server lost");
  HotkeyPoll p;
  (void)qm::testing::eventually(
      [&] {
        p = backend->try_recv();
        return p.kind == HotkeyPoll::Kind::closed;
      },
      3s);
  EXPECT_EQ(p.kind, HotkeyPoll::Kind::closed);
  EXPECT_EQ(p.error, "Connection to the X server lost");
  // Once the connection is lost, registering fails.
  EXPECT_FALSE((*reg)->register_hotkey(ctrl_shift("KeyB")));
  // The registry is destroyed with its connection already gone; reaching the end shows the process
  // survives this.
  reg->reset();
}

}  // namespace
