// init_hotkey_manager, the listener thread and the credit gate, on the in-memory facilities.
// One manager per process: the tests share it and run in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/process_state.h"
#include "fixtures/eventually.h"
#include "fixtures/platform_rig.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_hotkeys.h"
#include "store/paths.h"
#include "store/settings.h"
#include "system/hotkey.h"

namespace {

using namespace std::chrono_literals;
using qm::platform::HotkeyCombo;
using qm::testing::eventually;

// The combination that the text "Ctrl+Shift+KeyV", passed to init_hotkey_manager, stands for.
HotkeyCombo csv() {
  HotkeyCombo c;
  c.modifiers.ctrl = c.modifiers.shift = true;
  c.code = "KeyV";
  return c;
}

// The hotkey action: counts its calls; answers an error while told to; while held, a call does
// not return until it is let go.
struct Action {
  // Guards every field below. Tests also lock it directly to set or clear fail.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::optional<std::string> fail;
  bool held = false;

  // The call is counted and announced before waiting on held. This lets wait_calls see a call that
  // is still blocked, which is how OneEventAtATime knows the listener is busy inside the action.
  qm::Status operator()() {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    // While fail is set, every call returns an error carrying that text.
    if (fail) return qm::Error(*fail);
    return {};
  }
  // notify_all wakes a call blocked in operator() once held goes false.
  void hold(bool on) {
    std::lock_guard lock(mu);
    held = on;
    cv.notify_all();
  }
  // Waits up to 5 seconds and returns false on timeout instead of blocking the suite.
  bool wait_calls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Suite-wide because the manager and its listener are created once per process and outlive any
// single test.
std::shared_ptr<qm::platform::fake::FakeHotkeys> g_hotkeys;
std::shared_ptr<qm::platform::fake::FakeAppHandle> g_app;
std::shared_ptr<Action> g_action;
// Holds the lines logged during start-up. StartUpLines reads it and then resets it.
std::unique_ptr<qm::log::Capture> g_init_log;
std::unique_ptr<qm::testing::PlatformRig> g_rig;

class Listener : public ::testing::Test {
 protected:
  // Logging is set up before the rig, and the capture begins before init_hotkey_manager so its
  // start-up lines are caught. The "recording" window exists so that refusals have somewhere to
  // go. The lambda copies the shared_ptr, keeping the action alive for as long as the manager
  // holds the callback.
  static void SetUpTestSuite() {
    qm::log::init(std::nullopt);
    g_rig = std::make_unique<qm::testing::PlatformRig>("hotkey");
    g_hotkeys = g_rig->hotkeys;
    g_app = std::make_shared<qm::platform::fake::FakeAppHandle>();
    g_app->add_window("recording");
    g_action = std::make_shared<Action>();
    g_init_log = std::make_unique<qm::log::Capture>();
    auto action = g_action;
    ASSERT_TRUE(qm::system::init_hotkey_manager("Ctrl+Shift+KeyV", g_app, [action] { return (*action)(); }));
  }
  // Only the rig is reset. The manager and its listener are not torn down here.
  static void TearDownTestSuite() { g_rig.reset(); }

  // Each test starts with no app events, credit_state at -1 and no settings file, which the tests
  // below treat as not signed in.
  void SetUp() override {
    g_app->clear();
    qm::credit_state.store(-1);
    std::filesystem::remove(qm::store::settings_path());
  }

  // A settings file with a desktop token is what counts as signed in for the credit gate.
  static void sign_in() {
    qm::store::AppSettings s;
    s.desktop_token = "token-123";
    ASSERT_TRUE(qm::store::save_settings(s, qm::store::settings_path()));
  }

  // One hold: the press and the release.
  static void hold() {
    // press and release report failure when the combination is not registered, so these asserts
    // also check the registration.
    ASSERT_TRUE(g_hotkeys->press(csv()));
    ASSERT_TRUE(g_hotkeys->release(csv()));
  }

  // The count must rise by exactly 2, one call per edge, and no refusal event may reach the app.
  static void expect_both_edges_reach_the_action() {
    int before = g_action->count();
    hold();
    EXPECT_TRUE(g_action->wait_calls(before + 2));
    EXPECT_EQ(g_action->count(), before + 2);
    EXPECT_TRUE(g_app->events().empty());
  }
};

// Must run first: it reads the start-up capture, and later tests rely on that capture being gone.
TEST_F(Listener, StartUpLines) {
  auto lines = g_init_log->lines();
  auto has = [&](const std::string& s) {
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("[quillmoran_lib][INFO] Registering global hotkey Ctrl+Shift+KeyV..."));
  EXPECT_TRUE(has("[quillmoran_lib::system::hotkey][INFO] HotkeyManager initialized"));
  EXPECT_TRUE(has("[quillmoran_lib::system::hotkey][INFO] Registered hotkey: Ctrl+Shift+KeyV (id "));
  EXPECT_TRUE(has("[quillmoran_lib][INFO] Global hotkey Ctrl+Shift+KeyV registered"));
  ASSERT_NE(qm::system::hotkey_manager_cell(), nullptr);
  EXPECT_EQ(g_hotkeys->registered(), std::vector<HotkeyCombo>{csv()});
  (void)eventually([] { return g_init_log->contains("Hotkey listener thread started"); }, 2s);
  EXPECT_TRUE(g_init_log->contains("[quillmoran_lib][INFO] Hotkey listener thread started"));
  // Ends the start-up capture so that later tests' lines do not pile up in it.
  g_init_log.reset();
}

// Not signed in, so the gate lets both edges through, and each edge is logged with its state.
TEST_F(Listener, NotSignedInEveryEdgeReachesTheAction) {
  qm::log::Capture cap;
  expect_both_edges_reach_the_action();
  EXPECT_TRUE(cap.contains("[quillmoran_lib][INFO] Global hotkey event: id "));
  EXPECT_TRUE(cap.contains(" pressed"));
  EXPECT_TRUE(cap.contains(" released"));
}

// Signed in with credit_state 0: each edge is refused on its own, giving one recording_blocked
// event per edge, for two in all.
TEST_F(Listener, SignedInWithoutCreditsIsRefusedOnBothEdges) {
  sign_in();
  qm::credit_state.store(0);
  int before = g_action->count();
  hold();
  nlohmann::json reason = "no_credits";
  // wait_for is given the expected payload "no_credits" along with the event name.
  ASSERT_TRUE(g_app->wait_for("recording_blocked", 5s, &reason));
  (void)eventually([] { return g_app->events().size() >= 2; }, 2s);
  auto events = g_app->events();
  ASSERT_EQ(events.size(), 2u);
  for (auto& e : events) {
    EXPECT_EQ(e.via, "recording");
    EXPECT_EQ(e.name, "recording_blocked");
    EXPECT_EQ(e.payload, "no_credits");
  }
  // Refusing the hotkey also makes the recording window visible.
  EXPECT_TRUE(g_app->visible("recording"));
  // Both events were handled (in order) and neither reached the action.
  EXPECT_EQ(g_action->count(), before);
}

// Both -1 and 1 let the edges through; only 0 blocks.
TEST_F(Listener, SignedInWithCreditsOrNoBalanceGoesOn) {
  sign_in();
  for (int state : {-1, 1}) {
    SCOPED_TRACE(state);
    qm::credit_state.store(state);
    expect_both_edges_reach_the_action();
  }
}

// Zero credits block only a signed-in user.
TEST_F(Listener, NoCreditsWithoutSignInGoesOn) {
  qm::credit_state.store(0);
  expect_both_edges_reach_the_action();
}

// A settings file that is not valid JSON leaves the user counted as not signed in, so credit_state
// 0 does not block.
TEST_F(Listener, UnreadableSettingsCountAsDefaults) {
  std::filesystem::create_directories(qm::store::settings_path().parent_path());
  std::ofstream(qm::store::settings_path()) << "{ not json";
  qm::credit_state.store(0);
  expect_both_edges_reach_the_action();
}

// With no recording window, a refused edge is still logged, but no event is sent and nothing is
// shown.
TEST_F(Listener, RefusedWithoutTheOverlayWindowShowsNothing) {
  sign_in();
  qm::credit_state.store(0);
  g_app->remove_window("recording");
  qm::log::Capture cap;
  int before = g_action->count();
  hold();
  auto seen = [&] {
    int n = 0;
    for (auto& l : cap.lines()) n += l.find("Global hotkey event: ") != std::string::npos;
    return n;
  };
  (void)eventually([&] { return seen() >= 2; }, 5s);
  EXPECT_EQ(seen(), 2);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(g_action->count(), before);
  EXPECT_TRUE(g_app->events().empty());
  EXPECT_FALSE(g_app->visible("recording"));
  // Put back for the tests that follow, since they share g_app.
  g_app->add_window("recording");
}

// 987654 is an identifier the manager never registered. It is sent before the hold, and it must
// not add a call.
TEST_F(Listener, ForeignIdentifiersAreDropped) {
  int before = g_action->count();
  g_hotkeys->send({987654, qm::platform::HotkeyState::pressed});
  hold();
  EXPECT_TRUE(g_action->wait_calls(before + 2));
  // A short wait, so that a call made for the foreign event would have time to raise the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g_action->count(), before + 2);
}

// Both calls return the error. Each failure must be logged, and the listener must keep taking
// events afterward.
TEST_F(Listener, ActionErrorsAreLoggedAndTheListenerGoesOn) {
  qm::log::Capture cap;
  {
    std::lock_guard lock(g_action->mu);
    g_action->fail = "Invalid transition: transcribing -> HotkeyPressed";
  }
  int before = g_action->count();
  hold();
  EXPECT_TRUE(g_action->wait_calls(before + 2));
  {
    std::lock_guard lock(g_action->mu);
    g_action->fail.reset();
  }
  (void)eventually([&] { return cap.lines().size() >= 4; }, 2s);
  EXPECT_TRUE(cap.contains(
      "[quillmoran_lib][ERROR] Failed to handle hotkey event: Invalid transition: transcribing -> HotkeyPressed"));
  expect_both_edges_reach_the_action();
}

// The registration moves from Ctrl+Shift+V to Alt+K, and the listener reacts to the new
// combination's events.
TEST_F(Listener, SetHotkeyMovesTheRegistrationTheListenerFollows) {
  HotkeyCombo ak;
  ak.modifiers.alt = true;
  ak.code = "KeyK";
  ASSERT_TRUE(qm::system::set_hotkey("Alt+KeyK"));
  // Once the registration has moved, pressing the old combination fails in the fake.
  EXPECT_FALSE(g_hotkeys->press(csv()));
  int before = g_action->count();
  ASSERT_TRUE(g_hotkeys->press(ak));
  ASSERT_TRUE(g_hotkeys->release(ak));
  EXPECT_TRUE(g_action->wait_calls(before + 2));

  // A taken combination is refused; the previous one keeps working.
  g_hotkeys->hold_foreign(csv());
  auto st = qm::system::set_hotkey("Ctrl+Shift+KeyV");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Failed to register hotkey");
  before = g_action->count();
  ASSERT_TRUE(g_hotkeys->press(ak));
  ASSERT_TRUE(g_hotkeys->release(ak));
  EXPECT_TRUE(g_action->wait_calls(before + 2));
  g_hotkeys->release_foreign(csv());
  // Puts the suite back on Ctrl+Shift+V, which the later tests press.
  ASSERT_TRUE(qm::system::set_hotkey("Ctrl+Shift+KeyV"));

  // Text without a modifier is refused. The final check shows that the Ctrl+Shift+V registration
  // survives the refusal.
  auto bad = qm::system::set_hotkey("KeyV");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Hotkey must include at least one modifier key");
  expect_both_edges_reach_the_action();
}

// The states of the "Global hotkey event: " lines, in order.
std::vector<std::string> edges_logged(const qm::log::Capture& cap) {
  std::vector<std::string> out;
  for (auto& l : cap.lines()) {
    if (l.find("Global hotkey event: ") == std::string::npos) continue;
    // Any event line without " pressed" counts as a release.
    out.push_back(l.find(" pressed") != std::string::npos ? "pressed" : "released");
  }
  return out;
}

// An event that comes while the action runs waits on the channel; it is taken, logged and handed
// on only after the action has returned.
TEST_F(Listener, OneEventAtATime) {
  qm::log::Capture cap;
  // With the action held, the press blocks inside the action. The release must stay queued on the
  // channel, unlogged, until the action returns.
  g_action->hold(true);
  int before = g_action->count();
  hold();
  ASSERT_TRUE(g_action->wait_calls(before + 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g_action->count(), before + 1);
  // Exactly the release is still waiting on the channel.
  EXPECT_EQ(g_hotkeys->pending(), 1u);
  EXPECT_EQ(edges_logged(cap), std::vector<std::string>{"pressed"});
  g_action->hold(false);
  EXPECT_TRUE(g_action->wait_calls(before + 2));
  EXPECT_EQ(edges_logged(cap), (std::vector<std::string>{"pressed", "released"}));
}

// Events sent faster than the listener handles them, foreign ones among them: each of ours reaches
// the action once, in order.
TEST_F(Listener, BurstLosesNothing) {
  qm::log::Capture cap;
  // Every tenth hold is preceded by one foreign release, so 100 holds send 10 foreign events that
  // must be dropped and 200 edges that must reach the action.
  constexpr int kHolds = 100;
  int before = g_action->count();
  std::thread sender([] {
    for (int i = 0; i < kHolds; ++i) {
      if (i % 10 == 0) g_hotkeys->send({987654, qm::platform::HotkeyState::released});
      hold();
    }
  });
  sender.join();
  EXPECT_TRUE(g_action->wait_calls(before + 2 * kHolds));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g_action->count(), before + 2 * kHolds);
  auto edges = edges_logged(cap);
  ASSERT_EQ(edges.size(), 2u * kHolds);
  // The logged edges must alternate, with an even index for pressed and an odd one for released,
  // so none were reordered or lost.
  for (std::size_t i = 0; i < edges.size(); ++i) ASSERT_EQ(edges[i], i % 2 ? "released" : "pressed") << i;
}

// Last: the listener ends here, once the events queued before the close are handled.
TEST_F(Listener, ClosedChannelEndsTheListener) {
  // Must run last: once the channel is closed the listener ends, and no later test could get
  // events through.
  qm::log::Capture cap;
  int before = g_action->count();
  hold();
  // Closed straight after the hold. The two queued edges must still be handled before the listener
  // logs the close reason and exits.
  g_hotkeys->close("Connection to the X server lost");
  (void)eventually([&] { return cap.contains("Hotkey listener thread exited"); }, 2s);
  EXPECT_TRUE(cap.contains("[quillmoran_lib][ERROR] Hotkey receiver error: Connection to the X server lost"));
  EXPECT_TRUE(cap.contains("[quillmoran_lib][ERROR] Hotkey listener thread exited"));
  EXPECT_EQ(g_action->count(), before + 2);
  EXPECT_EQ(edges_logged(cap), (std::vector<std::string>{"pressed", "released"}));
}

}  // namespace
