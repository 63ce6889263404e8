// input_text right after the hotkey Ctrl+Shift+V is let go, as a person lets go of its keys: in
// every order and with gaps between them, on the real X11 clipboard, XTest and the hotkey's own
// grab, pasting into a GTK entry that has the focus. Every transcript arrives whole or, when a key
// stays held too long, stays on the clipboard with an error; none is lost or changed.
#include <gtest/gtest.h>

// Xlib after gtest: its macros clash with names in gtest.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "fixtures/desktop.h"
#include "fixtures/eventually.h"
#include "fixtures/paste_window.h"
#include "fixtures/platform_rig.h"
#include "fixtures/run_command.h"
#include "platform/hotkey.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_hotkey.h"
#include "platform/linux/xtest_keys.h"
#include "system/input.h"

namespace {

using namespace std::chrono_literals;
using qm::platform::HotkeyPoll;
using qm::platform::HotkeyState;
using qm::testing::PasteWindow;
using qm::testing::xclip_out;

// The order the hotkey's keys are let go in ("V" the key, "S" Shift, "C" Control), the gap between
// two of them, and how long after the release of V the transcript is there to be typed.
struct Release {
  const char* order;
  int gap_ms;
  int start_ms;
};

// The user's hands: key events on the server's keyboard, as xdotool sends them.
class Hands {
 public:
  Hands() : dpy_(XOpenDisplay(nullptr)) {}
  ~Hands() {
    if (!dpy_) return;
    for (char k : {'V', 'S', 'C'}) key(k, false);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void key(char k, bool down) {
    const KeySym sym = k == 'V' ? XK_v : k == 'S' ? XK_Shift_L : XK_Control_L;
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

class X11PasteRelease : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (qm::testing::no_display()) return;
    qm::log::init(std::nullopt);
    rig = new qm::testing::PlatformRig("x11_paste_release");
    auto cb = qm::platform::linux_backend::make_x11_clipboard();
    ASSERT_TRUE(cb) << cb.error().text();
    rig->install(*cb);
    rig->install(qm::platform::linux_backend::make_xtest_keys());
    hotkeys = qm::platform::linux_backend::make_x11_hotkeys();
    auto r = hotkeys->create_registry();
    ASSERT_TRUE(r) << r.error().text();
    registry = std::move(*r).release();
    qm::platform::HotkeyCombo combo;
    combo.modifiers.ctrl = combo.modifiers.shift = true;
    combo.code = "KeyV";
    auto id = registry->register_hotkey(combo);
    ASSERT_TRUE(id) << id.error().text();
  }
  static void TearDownTestSuite() {
    delete registry;
    registry = nullptr;
    hotkeys.reset();
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    if (auto why = qm::testing::no_display()) GTEST_SKIP() << *why;
    ASSERT_TRUE(registry);
    ASSERT_TRUE(hands.ok());
    ASSERT_TRUE(window.start(QM_PASTE_FIXTURE));
    ASSERT_EQ(window.ask("focus"), "FOCUSED");
  }

  // The next hotkey event within the time, if any.
  static std::optional<HotkeyState> next_event(std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    do {
      auto p = hotkeys->try_recv();
      if (p.kind == HotkeyPoll::Kind::event) return p.event.state;
      std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // One dictation's end: the hotkey held and let go as `r` says, the text typed when the program
  // would type it. What went wrong, "" when the text arrived whole, or "kept: <error>" when it was
  // not typed and waits on the clipboard.
  std::string paste_after(const Release& r, const std::string& text) {
    if (window.ask("clear") != "CLEARED") return "the entry did not clear";
    while (next_event(0ms)) {
    }
    for (char k : {'C', 'S', 'V'}) hands.key(k, true);
    if (next_event(5s) != HotkeyState::pressed) return "no hotkey press";
    auto letting_go = std::async(std::launch::async, [&] {
      for (const char* k = r.order; *k; ++k) {
        if (k != r.order) std::this_thread::sleep_for(std::chrono::milliseconds(r.gap_ms));
        hands.key(*k, false);
      }
    });
    const bool released = next_event(5s) == HotkeyState::released;
    std::this_thread::sleep_for(std::chrono::milliseconds(r.start_ms));
    const qm::Status st = released ? qm::system::input_text(text) : qm::Status(qm::Error("no hotkey release"));
    letting_go.get();
    if (!released) return "no hotkey release";
    if (next_event(0ms)) return "the paste was taken as the hotkey";
    std::optional<std::string> got;
    if (st) {
      (void)qm::testing::eventually([&] { return (got = window.entry_text()) == text; }, 2s, 10ms);
      return got == text ? "" : "typed \"" + got.value_or("<no answer>") + "\"";
    }
    // Not typed: nothing in the entry, and the text on the clipboard.
    got = window.entry_text();
    if (got != "") return "failed (" + st.error().text() + ") yet typed \"" + got.value_or("<no answer>") + "\"";
    if (xclip_out() != text) return "failed (" + st.error().text() + ") and the text is not on the clipboard";
    return "kept: " + st.error().text();
  }

  Hands hands;
  PasteWindow window;
  static inline qm::testing::PlatformRig* rig = nullptr;
  static inline std::shared_ptr<qm::platform::HotkeyBackend> hotkeys;
  static inline qm::platform::HotkeyRegistry* registry = nullptr;
};

TEST_F(X11PasteRelease, EveryOrderAndGapTypesTheTextWhole) {
  std::vector<Release> rows;
  for (const char* order : {"VSC", "VCS", "SVC", "SCV", "CVS", "CSV"}) {
    for (int gap : {0, 5, 10, 20, 35, 50, 80, 120, 200})
      for (int start : {0, 20, 50}) rows.push_back({order, gap, start});
    // Long gaps where a modifier is still down when the text is there (V not let go last).
    if (order[2] != 'V')
      for (int gap : {400, 1500}) rows.push_back({order, gap, 0});
  }
  int n = 0, wrong = 0;
  for (const auto& r : rows) {
    const std::string text = "dictation " + std::to_string(++n) + " ✓";
    const auto what = paste_after(r, text);
    if (what.empty()) continue;
    ++wrong;
    ADD_FAILURE() << r.order << ", " << r.gap_ms << " ms apart, typed " << r.start_ms << " ms after V: " << what;
  }
  std::printf("%d of %d pastes went wrong\n", wrong, n);
}

// Shift held on past the wait: the paste does not go ahead, the text stays on the clipboard.
TEST_F(X11PasteRelease, ShiftHeldOnKeepsTheTextOnTheClipboard) {
  EXPECT_EQ(paste_after({"VC", 0, 0}, "held ✓"),
            "kept: Modifier keys are still held down: the text is on the clipboard, paste it by hand");
  hands.key('S', false);
}

}  // namespace
