// Parsing the hotkey text, the manager's registrations and the event channel, on the in-memory
// hotkey facility.
#include "system/hotkey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "fixtures/hotkey_recv.h"
#include "platform/fake/fake_hotkeys.h"

namespace {

using namespace std::chrono_literals;
using qm::platform::HotkeyCombo;
using qm::platform::HotkeyEvent;
using qm::platform::HotkeyPoll;
using qm::platform::HotkeyState;
using qm::platform::Modifiers;
using qm::system::HotkeyManager;
using qm::system::parse_hotkey;

// Unlike the contract test's helper, this one also sets super, through the Modifiers aggregate in
// the order ctrl, shift, alt, super.
HotkeyCombo combo(bool ctrl, bool shift, bool alt, bool super, std::string code) {
  HotkeyCombo c;
  c.modifiers = Modifiers{ctrl, shift, alt, super};
  c.code = std::move(code);
  return c;
}

struct Good {
  const char* text;
  HotkeyCombo want;
};

class ParseGood : public ::testing::TestWithParam<Good> {};

// On a mismatch, describe() shows the combination that was actually parsed.
TEST_P(ParseGood, GivesTheCombination) {
  auto r = parse_hotkey(GetParam().text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, GetParam().want) << qm::platform::describe(*r);
}

// The rows show that whitespace around parts is ignored, order is free, Control equals Ctrl,
// repeated modifiers are harmless, a later key replaces an earlier one (KeyA then KeyB gives
// KeyB), and Meta, Super and Win all set super.
INSTANTIATE_TEST_SUITE_P(Table, ParseGood,
                         ::testing::Values(Good{"Ctrl+Shift+KeyV", combo(true, true, false, false, "KeyV")},
                                           Good{"  Ctrl +  Shift\t+ KeyV ", combo(true, true, false, false, "KeyV")},
                                           Good{"Shift+Control+KeyV", combo(true, true, false, false, "KeyV")},
                                           Good{"KeyV+Shift+Ctrl", combo(true, true, false, false, "KeyV")},
                                           Good{"Ctrl+Control+Ctrl+KeyV", combo(true, false, false, false, "KeyV")},
                                           Good{"Ctrl+KeyA+KeyB", combo(true, false, false, false, "KeyB")},
                                           Good{"Meta+KeyV", combo(false, false, false, true, "KeyV")},
                                           Good{"Super+KeyV", combo(false, false, false, true, "KeyV")},
                                           Good{"Win+KeyV", combo(false, false, false, true, "KeyV")},
                                           Good{"Alt+F5", combo(false, false, true, false, "F5")},
                                           Good{"Ctrl+Alt+Digit1", combo(true, false, true, false, "Digit1")},
                                           Good{"Ctrl+Space", combo(true, false, false, false, "Space")},
                                           Good{"Alt+Backquote", combo(false, false, true, false, "Backquote")},
                                           Good{"Ctrl+Shift+Alt+Win+Numpad1",
                                                combo(true, true, true, true, "Numpad1")}));

struct Bad {
  const char* text;
  const char* message;
  // Error text, plus the text of the cause error expected one level down.
  const char* cause;  // nullptr: none
};

class ParseBad : public ::testing::TestWithParam<Bad> {};

TEST_P(ParseBad, IsRefused) {
  auto r = parse_hotkey(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), GetParam().message);
  if (GetParam().cause) {
    ASSERT_TRUE(r.error().cause);
    EXPECT_EQ(r.error().cause->text(), GetParam().cause);
  } else {
    EXPECT_FALSE(r.error().cause);
  }
}

// Names are case-sensitive ("ctrl", "CTRL", "keyv"), and empty parts give "Unknown key: " with
// nothing after it. A string of modifiers alone lacks a key, while a key alone lacks a modifier.
INSTANTIATE_TEST_SUITE_P(Table, ParseBad,
                         ::testing::Values(Bad{"ctrl+KeyV", "Unknown key: ctrl", "Unsupported key code: ctrl"},
                                           Bad{"Ctrl+Shift", "No key specified in hotkey string", nullptr},
                                           Bad{"Shift", "No key specified in hotkey string", nullptr},
                                           Bad{"KeyV", "Hotkey must include at least one modifier key", nullptr},
                                           Bad{"", "Unknown key: ", "Unsupported key code: "},
                                           Bad{"Ctrl+", "Unknown key: ", "Unsupported key code: "},
                                           Bad{"Ctrl++KeyV", "Unknown key: ", "Unsupported key code: "},
                                           Bad{"Ctrl+keyv", "Unknown key: keyv", "Unsupported key code: keyv"},
                                           Bad{"Ctrl+V", "Unknown key: V", "Unsupported key code: V"},
                                           Bad{"Ctrl+Bogus+KeyV", "Unknown key: Bogus", "Unsupported key code: Bogus"},
                                           Bad{"CTRL+KeyV", "Unknown key: CTRL", "Unsupported key code: CTRL"}));

// Relies on no global manager having been created in this process: set_hotkey is refused while the
// cell is empty.
TEST(HotkeyCommand, RefusedBeforeTheManagerExists) {
  ASSERT_EQ(qm::system::hotkey_manager_cell(), nullptr);
  auto st = qm::system::set_hotkey("Ctrl+Shift+KeyV");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "HotkeyManager not initialized");
}

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::log::init(std::nullopt);
    auto r = fake.create_registry();
    ASSERT_TRUE(r);
    // Each test gets a fresh fake and a manager that owns a registry created from it.
    mgr = std::make_unique<HotkeyManager>(std::move(*r));
  }
  // Declared before mgr, so mgr is destroyed first and can still unregister from the fake.
  qm::platform::fake::FakeHotkeys fake;
  std::unique_ptr<HotkeyManager> mgr;
  const HotkeyCombo csv = combo(true, true, false, false, "KeyV");
  const HotkeyCombo ak = combo(false, false, true, false, "KeyK");
};

TEST_F(Manager, SetRegistersAndRemembersTheText) {
  qm::log::Capture cap;
  ASSERT_TRUE(mgr->set_hotkey("Ctrl+Shift+KeyV"));
  EXPECT_EQ(fake.registered(), std::vector<HotkeyCombo>{csv});
  EXPECT_EQ(mgr->hotkey_text(), "Ctrl+Shift+KeyV");
  ASSERT_TRUE(mgr->current_hotkey());
  EXPECT_EQ(mgr->current_hotkey()->id, fake.id_of(csv));
  EXPECT_TRUE(cap.contains("[quillmoran_lib::system::hotkey][INFO] Registered hotkey: Ctrl+Shift+KeyV (id "));
}

TEST_F(Manager, SetMovesTheRegistration) {
  ASSERT_TRUE(mgr->set_hotkey("Ctrl+Shift+KeyV"));
  ASSERT_TRUE(mgr->set_hotkey("Alt+KeyK"));
  EXPECT_EQ(fake.registered(), std::vector<HotkeyCombo>{ak});
  EXPECT_EQ(mgr->hotkey_text(), "Alt+KeyK");
  // The same text again works too.
  ASSERT_TRUE(mgr->set_hotkey("Alt+KeyK"));
  EXPECT_EQ(fake.registered(), std::vector<HotkeyCombo>{ak});
}

TEST_F(Manager, TextThatDoesNotParseChangesNothing) {
  ASSERT_TRUE(mgr->set_hotkey("Ctrl+Shift+KeyV"));
  auto id = mgr->current_hotkey()->id;
  auto st = mgr->set_hotkey("Ctrl+Nope");
  ASSERT_FALSE(st);
  // Parsing fails before any registration change, so the id, the text and the fake's list all stay
  // as they were.
  EXPECT_EQ(st.error().text(), "Unknown key: Nope");
  EXPECT_EQ(mgr->current_hotkey()->id, id);
  EXPECT_EQ(mgr->hotkey_text(), "Ctrl+Shift+KeyV");
  EXPECT_EQ(fake.registered(), std::vector<HotkeyCombo>{csv});
}

TEST_F(Manager, TakenCombinationFailsAndTheOldOneComesBack) {
  ASSERT_TRUE(mgr->set_hotkey("Ctrl+Shift+KeyV"));
  fake.hold_foreign(ak);
  auto st = mgr->set_hotkey("Alt+KeyK");
  ASSERT_FALSE(st);
  // The registration failure is wrapped, with the fake's reason kept as the cause. The old
  // combination is then registered again, and its identifier matches the fake's.
  EXPECT_EQ(st.error().text(), "Failed to register hotkey");
  ASSERT_TRUE(st.error().cause);
  EXPECT_EQ(mgr->hotkey_text(), "Ctrl+Shift+KeyV");
  EXPECT_EQ(fake.registered(), std::vector<HotkeyCombo>{csv});
  ASSERT_TRUE(mgr->current_hotkey());
  EXPECT_EQ(mgr->current_hotkey()->id, fake.id_of(csv));
}

// With nothing to fall back to, both the current hotkey and the text stay empty.
TEST_F(Manager, TakenCombinationOnTheFirstSetLeavesNone) {
  fake.hold_foreign(csv);
  auto st = mgr->set_hotkey("Ctrl+Shift+KeyV");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Failed to register hotkey");
  EXPECT_FALSE(mgr->current_hotkey());
  EXPECT_FALSE(mgr->hotkey_text());
}

// Start-up's text: the reason follows "Failed to register hotkey: ", whatever failed.
TEST_F(Manager, StartUpTextKeepsTheReason) {
  fake.hold_foreign(csv);
  struct Row {
    const char* text;
    const char* want;
  };
  for (const Row& r : {
           // Registration failure: set_hotkey's text is "Failed to register hotkey" and the reason
           // is its cause, so the shown text uses the cause.
           Row{"Ctrl+Shift+KeyV", "Failed to register hotkey: combination Ctrl+Shift+KeyV is held by another program"},
           Row{"KeyV", "Failed to register hotkey: Hotkey must include at least one modifier key"},
           Row{"ctrl+KeyV", "Failed to register hotkey: Unknown key: ctrl"},
       }) {
    // Parse failures put the reason in the error's own text, so "KeyV" becomes "Failed to register
    // hotkey: Hotkey must include at least one modifier key". In every row, the original error
    // becomes the cause of the shown error.
    auto st = mgr->set_hotkey(r.text);
    ASSERT_FALSE(st) << r.text;
    const qm::Error shown = qm::system::startup_hotkey_error(st.error());
    EXPECT_EQ(shown.text(), r.want);
    ASSERT_TRUE(shown.cause) << r.text;
    EXPECT_EQ(shown.cause->text(), st.error().text());
  }
}

TEST_F(Manager, OldHotkeyThatCannotBeUnregistered) {
  ASSERT_TRUE(mgr->set_hotkey("Ctrl+Shift+KeyV"));
  // The old combination cannot be released. The manager then holds no current hotkey, yet it still
  // reports the old text.
  fake.fail_unregister(true);
  auto st = mgr->set_hotkey("Alt+KeyK");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Failed to unregister old hotkey");
  EXPECT_FALSE(mgr->current_hotkey());
  EXPECT_EQ(mgr->hotkey_text(), "Ctrl+Shift+KeyV");
  // Reset before the test ends so the manager's destruction can unregister normally.
  fake.fail_unregister(false);
}

TEST_F(Manager, DropUnregisters) {
  ASSERT_TRUE(mgr->set_hotkey("Ctrl+Shift+KeyV"));
  qm::log::Capture cap;
  // Destroying the manager unregisters its combination and logs the id.
  mgr.reset();
  EXPECT_TRUE(fake.registered().empty());
  EXPECT_TRUE(cap.contains("[INFO] Unregistered hotkey: Ctrl+Shift+KeyV (id "));
}

TEST_F(Manager, DropThatCannotUnregisterWarns) {
  ASSERT_TRUE(mgr->set_hotkey("Ctrl+Shift+KeyV"));
  fake.fail_unregister(true);
  qm::log::Capture cap;
  // When unregistering fails, drop() logs a warning with the failure text instead of returning an
  // error.
  mgr->drop();
  EXPECT_TRUE(cap.contains("[WARN] Failed to unregister hotkey on drop: Failed to unregister hotkey"));
  fake.fail_unregister(false);
}

// The channel behind try_recv() and recv(): what the listener waits on.
class Channel : public ::testing::Test {
 protected:
  // Shared because recv_later receives on another thread and needs the fake to outlive the test
  // body.
  std::shared_ptr<qm::platform::fake::FakeHotkeys> fake = std::make_shared<qm::platform::fake::FakeHotkeys>();

  static void expect_event(const HotkeyPoll& p, HotkeyEvent want) {
    EXPECT_EQ(p.kind, HotkeyPoll::Kind::event);
    EXPECT_EQ(p.event, want);
  }
  static void expect_closed(const HotkeyPoll& p, const std::string& reason) {
    EXPECT_EQ(p.kind, HotkeyPoll::Kind::closed);
    EXPECT_EQ(p.error, reason);
  }
};

TEST_F(Channel, QueuedEventsComeOutInOrderWithoutWaiting) {
  // try_recv and recv read the same first-in, first-out queue. Neither one waits while events are
  // queued.
  EXPECT_EQ(fake->try_recv().kind, HotkeyPoll::Kind::empty);
  fake->send({1, HotkeyState::pressed});
  fake->send({1, HotkeyState::released});
  fake->send({2, HotkeyState::pressed});
  expect_event(fake->recv(), {1, HotkeyState::pressed});
  expect_event(fake->try_recv(), {1, HotkeyState::released});
  expect_event(fake->recv(), {2, HotkeyState::pressed});
  EXPECT_EQ(fake->try_recv().kind, HotkeyPoll::Kind::empty);
}

TEST_F(Channel, RecvSleepsUntilAnEventComes) {
  auto got = qm::testing::recv_later(fake);
  // A 100ms timeout shows that recv is blocked rather than returning empty.
  EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout);
  fake->send({7, HotkeyState::released});
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  expect_event(got.get(), {7, HotkeyState::released});
}

TEST_F(Channel, CloseWakesAWaiterForGood) {
  auto got = qm::testing::recv_later(fake);
  EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout);
  fake->close("gone");
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  expect_closed(got.get(), "gone");
  // Later events are dropped and the first reason stays.
  fake->send({1, HotkeyState::pressed});
  fake->close("again");
  expect_closed(fake->recv(), "gone");
  expect_closed(fake->try_recv(), "gone");
}

TEST_F(Channel, EventsQueuedBeforeTheCloseComeFirst) {
  fake->send({3, HotkeyState::pressed});
  fake->send({3, HotkeyState::released});
  fake->close("gone");
  // A close does not discard earlier events. They come out first, and only then the closed result.
  expect_event(fake->recv(), {3, HotkeyState::pressed});
  expect_event(fake->recv(), {3, HotkeyState::released});
  expect_closed(fake->recv(), "gone");
}

// A sender racing a receiver that sleeps between events: every event arrives once, in order.
TEST_F(Channel, NothingIsLostBetweenWakeUps) {
  constexpr std::uint32_t kEvents = 5000;
  // Yields every 64 sends so that the receiver sleeps and wakes many times during the run. The
  // close at the end stops the receiving loop.
  std::thread sender([f = fake] {
    for (std::uint32_t id = 1; id <= kEvents; ++id) {
      f->send({id, id % 2 ? HotkeyState::pressed : HotkeyState::released});
      if (id % 64 == 0) std::this_thread::yield();
    }
    f->close("done");
  });
  std::vector<std::uint32_t> ids;
  // Receives until the first result that is not an event, which is the close.
  for (auto p = fake->recv(); p.kind == HotkeyPoll::Kind::event; p = fake->recv()) ids.push_back(p.event.id);
  sender.join();
  ASSERT_EQ(ids.size(), kEvents);
  // Each identifier 1 to 5000 must arrive exactly once and in order.
  for (std::uint32_t i = 0; i < kEvents; ++i) ASSERT_EQ(ids[i], i + 1);
}

}  // namespace
