// One contract, two hotkey facilities: the in-memory one, and key grabs on the test display,
// pressed with xdotool and taken away by another X client.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/desktop.h"
#include "fixtures/run_command.h"
#include "platform/fake/fake_hotkeys.h"
#include "platform/hotkey.h"
#include "platform/linux/x11_hotkey.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#undef Status
#undef None

namespace qm::platform {
// Google Test prints a failing HotkeyEvent through a PrintTo that it finds by argument-dependent
// lookup. It must therefore live in the event's own namespace, and it reuses describe() so
// failures read the same as the library's own text.
void PrintTo(const HotkeyEvent& e, std::ostream* os) {
  *os << describe(e);
}
}  // namespace qm::platform

namespace {

using namespace std::chrono_literals;
using qm::platform::HotkeyBackend;
using qm::platform::HotkeyCombo;
using qm::platform::HotkeyEvent;
using qm::platform::HotkeyPoll;
using qm::platform::HotkeyRegistry;
using qm::platform::HotkeyState;
using qm::platform::fake::FakeHotkeys;
using Events = std::vector<HotkeyEvent>;

// Only ctrl, shift and alt are set; any other field of HotkeyCombo keeps its default. For example,
// combo(true, true, false, "KeyV") is the Ctrl+Shift+V combination.
HotkeyCombo combo(bool ctrl, bool shift, bool alt, std::string code) {
  HotkeyCombo c;
  c.modifiers.ctrl = ctrl;
  c.modifiers.shift = shift;
  c.modifiers.alt = alt;
  c.code = std::move(code);
  return c;
}
// Ctrl+Shift+V and Ctrl+Shift+K differ only in the key, so a wrong match on modifiers alone would
// show up. The X11 driver's destructor lifts exactly the keys these four combinations use.
const HotkeyCombo kCtrlShiftV = combo(true, true, false, "KeyV");
const HotkeyCombo kCtrlShiftK = combo(true, true, false, "KeyK");
const HotkeyCombo kAlt1 = combo(false, false, true, "Digit1");
const HotkeyCombo kCtrlF5 = combo(true, false, false, "F5");

// The exact sequence one tap must produce: a press and then a release, both carrying the
// identifier the registration returned.
Events hold(std::uint32_t id) {
  return {{id, HotkeyState::pressed}, {id, HotkeyState::released}};
}

// How each facility plays the user's keyboard and the other programs on the desktop.
class Driver {
 public:
  virtual ~Driver() = default;
  // The facility under test. It is shared so the fixture can hold it past the driver's own calls.
  virtual std::shared_ptr<HotkeyBackend> backend() = 0;
  // The user presses the combination and lets it go.
  virtual void tap(const HotkeyCombo& c) = 0;
  // Another program holds the combination, until it lets it go.
  virtual void take(const HotkeyCombo& c) = 0;
  // Undoes take(), after which the combination is free again for registration.
  virtual void let_go(const HotkeyCombo& c) = 0;
};

// Plays both the user and the other programs by calling straight into the in-memory facility.
class FakeDriver final : public Driver {
 public:
  std::shared_ptr<HotkeyBackend> backend() override { return fake_; }
  // The results of press and release are ignored here; the contract tests judge only what arrives
  // on the backend's channel.
  void tap(const HotkeyCombo& c) override {
    (void)fake_->press(c);
    (void)fake_->release(c);
  }
  // hold_foreign marks the combination as held by someone other than this registry, so registering
  // it must fail until release_foreign.
  void take(const HotkeyCombo& c) override { fake_->hold_foreign(c); }
  void let_go(const HotkeyCombo& c) override { fake_->release_foreign(c); }

 private:
  std::shared_ptr<FakeHotkeys> fake_ = std::make_shared<FakeHotkeys>();
};

// Drives the real X server: xdotool types the keys, and extra Xlib connections act as other
// clients that own grabs.
class X11Driver final : public Driver {
 public:
  // Closing each extra connection makes the server drop its grabs. The xdotool keyup then lifts
  // every key the tests use, with errors discarded, so a test that stopped midway cannot leave a
  // modifier held for the next one.
  ~X11Driver() override {
    for (auto& [code, d] : others_) XCloseDisplay(d);
    qm::testing::sh("xdotool keyup v k 1 F5 shift ctrl alt 2>/dev/null");
  }
  std::shared_ptr<HotkeyBackend> backend() override { return backend_; }

  // xdotool key presses and then releases the whole chord. ASSERT_TRUE in a void function only
  // returns from tap, and the test goes on to see an empty drain.
  void tap(const HotkeyCombo& c) override { ASSERT_TRUE(qm::testing::sh("xdotool key " + keys(c))); }

  // A grab of our own on a connection of its own, as another program would make it (with and
  // without Caps Lock and Num Lock).
  void take(const HotkeyCombo& c) override {
    // A connection separate from the backend's, so the server sees the grab as owned by a
    // different client.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // A result of 0 is treated as "no keycode for this code" and stops the take.
    const int kc = qm::platform::linux_backend::x11_keycode_for(c.code);
    ASSERT_NE(kc, 0);
    // Alt maps to Mod1Mask, the modifier the grab is made with.
    unsigned mods = 0;
    if (c.modifiers.ctrl) mods |= ControlMask;
    if (c.modifiers.shift) mods |= ShiftMask;
    if (c.modifiers.alt) mods |= Mod1Mask;
    // A passive grab matches only its exact modifier set, so each combination of the two lock
    // modifiers needs its own grab.
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
      XGrabKey(d, kc, mods | lock, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    // XSync flushes the queued grab requests and waits for the server, so the grabs are in force
    // before the test tries to register.
    XSync(d, False);
    // Keyed by describe() so that let_go can find the connection that holds this combination.
    others_[describe(c)] = d;
  }
  // The other client's grabs end with its connection. A let_go without a matching take fails the
  // test here.
  void let_go(const HotkeyCombo& c) override {
    auto it = others_.find(describe(c));
    ASSERT_NE(it, others_.end());
    XCloseDisplay(it->second);
    others_.erase(it);
  }

 private:
  // "ctrl+shift+v" for xdotool.
  static std::string keys(const HotkeyCombo& c) {
    // Worked example: kCtrlShiftV gives "ctrl+shift+v", kAlt1 gives "alt+1", and kCtrlF5 gives
    // "ctrl+F5", because codes other than Key and Digit pass through unchanged.
    std::string s;
    if (c.modifiers.ctrl) s += "ctrl+";
    if (c.modifiers.shift) s += "shift+";
    if (c.modifiers.alt) s += "alt+";
    // code[3] is the letter after "Key", and shifting it by 'a' - 'A' lowercases it, so "KeyV"
    // becomes 'v'.
    if (c.code.starts_with("Key")) return s + static_cast<char>(c.code[3] - 'A' + 'a');
    if (c.code.starts_with("Digit")) return s + c.code.substr(5);
    return s + c.code;
  }

  // Each driver, and so each test, gets a fresh backend of its own.
  std::shared_ptr<HotkeyBackend> backend_ = qm::platform::linux_backend::make_x11_hotkeys();
  // One open connection per taken combination, closed by let_go or by the destructor.
  std::map<std::string, Display*> others_;
};

// A test parameter. name labels the instantiated tests; missing returns a reason to skip, or an
// empty optional when the facility can run; make builds that facility's driver.
struct Backend {
  const char* name;
  std::function<std::optional<std::string>()> missing;
  std::function<std::unique_ptr<Driver>()> make;
};
// Prints only the name, so failure messages show which facility the test ran on.
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

class HotkeyContract : public ::testing::TestWithParam<Backend> {
 protected:
  // The skip check runs before make(), so no X11Driver, and no X connection, is created when there
  // is no display. The backend must exist before the registry that comes from it.
  void SetUp() override {
    if (auto why = GetParam().missing()) GTEST_SKIP() << *why;
    driver = GetParam().make();
    backend = driver->backend();
    registry = new_registry();
    ASSERT_TRUE(registry);
  }

  // On failure this records a non-fatal error and returns null, so callers must check the result
  // before use.
  std::unique_ptr<HotkeyRegistry> new_registry() {
    auto r = backend->create_registry();
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : nullptr;
  }

  // Returns 0 when registration fails. The failure is already recorded, and the test goes on with
  // an identifier that no event will carry.
  std::uint32_t must_register(HotkeyRegistry& r, const HotkeyCombo& c) {
    auto id = r.register_hotkey(c);
    EXPECT_TRUE(id) << describe(c) << ": " << id.error().text();
    return id ? *id : 0;
  }

  // Everything the channel delivers within the time.
  Events drain(std::chrono::milliseconds for_ = 400ms) {
    Events got;
    // Polling runs until the deadline instead of stopping at the first empty poll. That way events
    // that arrive late from the X server are still collected, and any unexpected extra event also
    // lands in the result.
    const auto end = std::chrono::steady_clock::now() + for_;
    while (std::chrono::steady_clock::now() < end) {
      auto p = backend->try_recv();
      // A closed channel during a drain is a failure. The error text is shown, and polling still
      // continues until the deadline.
      EXPECT_NE(p.kind, HotkeyPoll::Kind::closed) << p.error;
      if (p.kind == HotkeyPoll::Kind::event)
        got.push_back(p.event);
      else
        std::this_thread::sleep_for(5ms);
    }
    return got;
  }

  std::unique_ptr<Driver> driver;
  std::shared_ptr<HotkeyBackend> backend;
  std::unique_ptr<HotkeyRegistry> registry;
};

// The second tap, after the channel is confirmed empty, shows that each tap produces exactly one
// press and one release, and that nothing is left over between taps.
TEST_P(HotkeyContract, RegisteredCombinationReportsAPressThenARelease) {
  const auto id = must_register(*registry, kCtrlShiftV);
  driver->tap(kCtrlShiftV);
  EXPECT_EQ(drain(), hold(id));
  // Checked straight after drain: no stray third event may be waiting.
  EXPECT_EQ(backend->try_recv().kind, HotkeyPoll::Kind::empty);
  driver->tap(kCtrlShiftV);
  EXPECT_EQ(drain(), hold(id));
}

// The expected order follows the taps: press a, release a, press f, release f.
TEST_P(HotkeyContract, EachCombinationHasItsOwnIdentifier) {
  const auto a = must_register(*registry, kAlt1);
  const auto f = must_register(*registry, kCtrlF5);
  EXPECT_NE(a, f);
  driver->tap(kAlt1);
  driver->tap(kCtrlF5);
  Events want = hold(a);
  for (const auto& e : hold(f)) want.push_back(e);
  EXPECT_EQ(drain(), want);
}

// Ctrl+Shift+K shares modifiers with the registered combination yet must stay silent. After the
// unregister, the once-registered combination must be silent too.
TEST_P(HotkeyContract, OtherAndUnregisteredCombinationsAreSilent) {
  const auto id = must_register(*registry, kCtrlShiftV);
  driver->tap(kCtrlShiftK);
  EXPECT_TRUE(drain(300ms).empty());
  ASSERT_TRUE(registry->unregister_hotkey(id));
  driver->tap(kCtrlShiftV);
  EXPECT_TRUE(drain(300ms).empty());
  EXPECT_FALSE(registry->unregister_hotkey(id));  // not registered any more
}

// A duplicate in the same registry is refused with a non-empty message and must not disturb the
// first registration.
TEST_P(HotkeyContract, SameCombinationTwiceIsRefused) {
  const auto id = must_register(*registry, kCtrlShiftV);
  auto again = registry->register_hotkey(kCtrlShiftV);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().text().empty());
  // The first registration goes on working.
  driver->tap(kCtrlShiftV);
  EXPECT_EQ(drain(), hold(id));
}

// The other program's grab blocks registration. After let_go the same registry can take the
// combination and receives its events.
TEST_P(HotkeyContract, CombinationTakenByAnotherProgramIsRefusedUntilItLetsGo) {
  driver->take(kCtrlShiftK);
  auto taken = registry->register_hotkey(kCtrlShiftK);
  ASSERT_FALSE(taken);
  EXPECT_FALSE(taken.error().text().empty());
  driver->let_go(kCtrlShiftK);
  const auto id = must_register(*registry, kCtrlShiftK);
  driver->tap(kCtrlShiftK);
  EXPECT_EQ(drain(), hold(id));
}

// The inner registry is destroyed at the closing brace. Its registration must be released then, or
// the fixture's registry could not register the same combination.
TEST_P(HotkeyContract, DroppedRegistryLetsItsCombinationsGo) {
  {
    auto first = new_registry();
    ASSERT_TRUE(first);
    (void)must_register(*first, kCtrlShiftK);
  }
  const auto id = must_register(*registry, kCtrlShiftK);
  driver->tap(kCtrlShiftK);
  EXPECT_EQ(drain(), hold(id));
}

// The fake never reports anything missing. The X11 case is skipped with no_display's reason when
// there is no display. Test names end in the parameter's name.
INSTANTIATE_TEST_SUITE_P(
    Backends, HotkeyContract,
    ::testing::Values(Backend{"fake", [] { return std::optional<std::string>(); },
                              []() -> std::unique_ptr<Driver> { return std::make_unique<FakeDriver>(); }},
                      Backend{"x11", qm::testing::no_display,
                              []() -> std::unique_ptr<Driver> { return std::make_unique<X11Driver>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
