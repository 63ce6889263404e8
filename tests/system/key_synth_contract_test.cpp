// One contract, two key synthesisers: the in-memory one, and XTest on the test display typing into
// a GTK entry that has the keyboard focus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/desktop.h"
#include "fixtures/eventually.h"
#include "fixtures/paste_window.h"
#include "fixtures/run_command.h"
#include "platform/fake/fake_key_synth.h"
#include "platform/key_synth.h"
#include "platform/linux/xtest_keys.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef None

namespace {

using namespace std::chrono_literals;
using qm::platform::Keyboard;
using qm::platform::KeySynth;
using qm::platform::fake::FakeKeySynth;

constexpr const char* kClipboardText = "pasted ✓ text";

// How each backend plays the focused program, the clipboard and the user's own hands.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual void start() {}
  virtual std::shared_ptr<KeySynth> synth() = 0;
  virtual void put_on_clipboard(const std::string& text) = 0;
  // What the focused program holds once it equals `expect` or has had time to settle.
  virtual std::string typed(const std::string& expect) = 0;
  // A Control key (left or right) is down, as the keyboard reports it to every program.
  virtual bool control_down() = 0;
  // The user holds a key down ("Shift_L", "Control_L"), or lets it go.
  virtual void user_holds(const std::string& key, bool held) = 0;
  // The keys the keyboard map has as Control from now on (the map is put back afterwards).
  virtual void set_control_keys(const std::vector<std::string>& keys) = 0;
};

// The focused program as the fake's key events would reach it: a "v" with Control down pastes.
class FakeDriver final : public Driver {
 public:
  FakeDriver() {
    fake_->hold_modifiers([this] { return held_ > 0; });
    // The "v" click that has just been logged is a paste.
    fake_->on_paste([this] {
      std::lock_guard lock(mu_);
      pastes_.insert(fake_->log().size() - 1);
    });
  }
  std::shared_ptr<KeySynth> synth() override { return fake_; }
  void put_on_clipboard(const std::string& text) override { clipboard_ = text; }
  std::string typed(const std::string&) override {
    std::lock_guard lock(mu_);
    std::string out;
    const auto log = fake_->log();
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i] == "v_click") out += pastes_.contains(i) ? clipboard_ : "v";
    return out;
  }
  bool control_down() override { return fake_->control_down(); }
  void user_holds(const std::string&, bool held) override { held_ += held ? 1 : -1; }
  void set_control_keys(const std::vector<std::string>& keys) override { fake_->set_control_keys(keys); }

 private:
  std::shared_ptr<FakeKeySynth> fake_ = std::make_shared<FakeKeySynth>();
  std::string clipboard_;
  std::atomic<int> held_{0};
  std::mutex mu_;
  std::set<std::size_t> pastes_;  // indexes in the log of the "v" clicks that pasted
};

class XTestDriver final : public Driver {
 public:
  ~XTestDriver() override {
    qm::testing::sh("xdotool keyup Shift_L Control_L Control_R v 2>/dev/null");
    if (dpy_ && saved_map_) {
      // The server refuses a new modifier map while one of its keys is down: try for a while.
      for (int i = 0; i < 100 && XSetModifierMapping(dpy_, saved_map_) == MappingBusy; ++i)
        std::this_thread::sleep_for(20ms);
      XFreeModifiermap(saved_map_);
      XSync(dpy_, False);
    }
    if (dpy_) XCloseDisplay(dpy_);
  }
  void start() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    ASSERT_TRUE(window_.start(QM_PASTE_FIXTURE));
    ASSERT_EQ(window_.ask("focus"), "FOCUSED");
    auto [focus, rc] = qm::testing::run("xdotool getwindowfocus");
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(std::stoul(focus), std::stoul(window_.window()));
  }
  std::shared_ptr<KeySynth> synth() override { return synth_; }
  void put_on_clipboard(const std::string& text) override { ASSERT_TRUE(qm::testing::xclip_in(text)); }
  std::string typed(const std::string& expect) override {
    std::optional<std::string> t;
    (void)qm::testing::eventually(
        [&] {
          t = window_.entry_text();
          return t == expect;
        },
        2s, 50ms);
    return t.value_or("<no answer>");
  }
  bool control_down() override {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    for (KeySym sym : {XK_Control_L, XK_Control_R}) {
      const KeyCode kc = XKeysymToKeycode(dpy_, sym);
      if (keys[kc / 8] & (1 << (kc % 8))) return true;
    }
    return false;
  }
  void user_holds(const std::string& key, bool held) override {
    ASSERT_TRUE(qm::testing::sh(std::string(held ? "xdotool keydown " : "xdotool keyup ") + key));
  }
  void set_control_keys(const std::vector<std::string>& keys) override {
    if (!saved_map_) saved_map_ = XGetModifierMapping(dpy_);
    ASSERT_NE(saved_map_, nullptr);
    std::string cmd = "xmodmap -e 'clear control'";
    for (const auto& k : keys) cmd += " -e 'add control = " + k + "'";
    ASSERT_TRUE(qm::testing::sh(cmd));
  }

 private:
  std::shared_ptr<KeySynth> synth_ = qm::platform::linux_backend::make_xtest_keys();
  qm::testing::PasteWindow window_;
  Display* dpy_ = nullptr;
  XModifierKeymap* saved_map_ = nullptr;  // the map before set_control_keys, put back at the end
};

struct Backend {
  const char* name;
  std::function<std::optional<std::string>()> missing;
  std::function<std::unique_ptr<Driver>()> make;
};
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

class KeySynthContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (auto why = GetParam().missing()) GTEST_SKIP() << *why;
    driver = GetParam().make();
    ASSERT_NO_FATAL_FAILURE(driver->start());
    ASSERT_NO_FATAL_FAILURE(driver->put_on_clipboard(kClipboardText));
  }
  std::unique_ptr<Keyboard> open() {
    auto kb = driver->synth()->open();
    EXPECT_TRUE(kb) << kb.error().text();
    return kb ? std::move(*kb) : nullptr;
  }
  std::unique_ptr<Driver> driver;
};

TEST_P(KeySynthContract, ControlVPastesTheClipboardOnce) {
  auto kb = open();
  ASSERT_TRUE(kb);
  ASSERT_TRUE(kb->control_press());
  EXPECT_TRUE(driver->control_down());
  ASSERT_TRUE(kb->click_v());
  ASSERT_TRUE(kb->control_release());
  EXPECT_FALSE(driver->control_down());
  EXPECT_EQ(driver->typed(kClipboardText), kClipboardText);
}

TEST_P(KeySynthContract, VWithoutControlTypesTheLetter) {
  auto kb = open();
  ASSERT_TRUE(kb);
  ASSERT_TRUE(kb->click_v());
  ASSERT_TRUE(kb->click_v());
  EXPECT_EQ(driver->typed("vv"), "vv");
}

TEST_P(KeySynthContract, DroppedHandleLetsControlGo) {
  {
    auto kb = open();
    ASSERT_TRUE(kb);
    ASSERT_TRUE(kb->control_press());
    ASSERT_TRUE(driver->control_down());
  }
  EXPECT_FALSE(driver->control_down());
  // What comes next is typed as it is, not as a shortcut.
  auto kb = open();
  ASSERT_TRUE(kb);
  ASSERT_TRUE(kb->click_v());
  EXPECT_EQ(driver->typed("v"), "v");
}

TEST_P(KeySynthContract, ReleaseAllLetsGoAndMayBeRepeated) {
  auto kb = open();
  ASSERT_TRUE(kb);
  ASSERT_TRUE(kb->control_press());
  kb->release_all();
  EXPECT_FALSE(driver->control_down());
  kb->release_all();
  EXPECT_FALSE(driver->control_down());
  ASSERT_TRUE(kb->click_v());
  EXPECT_EQ(driver->typed("v"), "v");
}

// Shift, and the left Control: the key the paste itself presses, held by the user.
TEST_P(KeySynthContract, ModifiersHeldFollowsTheUser) {
  auto kb = open();
  ASSERT_TRUE(kb);
  for (const char* key : {"Shift_L", "Control_L"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(kb->modifiers_held());
    driver->user_holds(key, true);
    EXPECT_TRUE(qm::testing::eventually([&] { return kb->modifiers_held(); }, 2s));
    driver->user_holds(key, false);
    EXPECT_TRUE(qm::testing::eventually([&] { return !kb->modifiers_held(); }, 2s));
  }
}

TEST_P(KeySynthContract, ControlHeldFollowsTheControlKey) {
  auto kb = open();
  ASSERT_TRUE(kb);
  EXPECT_FALSE(kb->control_held());
  ASSERT_TRUE(kb->control_press());
  EXPECT_TRUE(kb->control_held());
  ASSERT_TRUE(kb->control_release());
  EXPECT_FALSE(kb->control_held());
}

// The handle's own Control is not one of the modifiers held; the user's Shift still is.
TEST_P(KeySynthContract, ModifiersHeldLeavesOutTheOwnControl) {
  auto kb = open();
  ASSERT_TRUE(kb);
  ASSERT_TRUE(kb->control_press());
  ASSERT_TRUE(driver->control_down());
  EXPECT_FALSE(kb->modifiers_held());
  driver->user_holds("Shift_L", true);
  EXPECT_TRUE(qm::testing::eventually([&] { return kb->modifiers_held(); }, 2s));
  driver->user_holds("Shift_L", false);
  EXPECT_TRUE(qm::testing::eventually([&] { return !kb->modifiers_held(); }, 2s));
  ASSERT_TRUE(kb->control_release());
  EXPECT_FALSE(kb->modifiers_held());
}

// A keyboard map whose Control keys leave out Control_L (as after xmodmap's "remove control =
// Control_L"): the press is of a key the map has as Control, so Control goes down and Ctrl+V pastes.
TEST_P(KeySynthContract, ControlIsAKeyTheMapHasAsControl) {
  ASSERT_NO_FATAL_FAILURE(driver->set_control_keys({"Control_R"}));
  auto kb = open();
  ASSERT_TRUE(kb);
  ASSERT_TRUE(kb->control_press());
  EXPECT_TRUE(kb->control_held());
  EXPECT_TRUE(driver->control_down());
  ASSERT_TRUE(kb->click_v());
  ASSERT_TRUE(kb->control_release());
  EXPECT_FALSE(kb->control_held());
  EXPECT_EQ(driver->typed(kClipboardText), kClipboardText);
}

// No key of the map is Control: the press fails at once and nothing goes down.
TEST_P(KeySynthContract, NoControlKeyInTheMapFailsThePress) {
  ASSERT_NO_FATAL_FAILURE(driver->set_control_keys({}));
  auto kb = open();
  ASSERT_TRUE(kb);
  auto st = kb->control_press();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "No key of the keyboard map gives Control");
  EXPECT_FALSE(kb->control_held());
  EXPECT_FALSE(kb->modifiers_held());
  ASSERT_TRUE(kb->click_v());
  EXPECT_EQ(driver->typed("v"), "v");
}

INSTANTIATE_TEST_SUITE_P(
    Backends, KeySynthContract,
    ::testing::Values(Backend{"fake", [] { return std::optional<std::string>(); },
                              []() -> std::unique_ptr<Driver> { return std::make_unique<FakeDriver>(); }},
                      Backend{"xtest", qm::testing::no_display,
                              []() -> std::unique_ptr<Driver> { return std::make_unique<XTestDriver>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
