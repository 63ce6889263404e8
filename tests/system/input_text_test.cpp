// input_text on the in-memory clipboard and keyboard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/log.h"
#include "fixtures/platform_rig.h"
#include "platform/clipboard.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_key_synth.h"
#include "platform/key_synth.h"
#include "system/input.h"

namespace {

using qm::platform::fake::FakeClipboard;
using qm::platform::fake::FakeKeySynth;
using Log = std::vector<std::string>;

class InputText : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::log::init(std::nullopt);
    // The focused program pastes what the clipboard holds when it sees Ctrl+V.
    keys->on_paste([this] { pasted.push_back(clip->fetch().value_or("<nothing>")); });
  }

  qm::testing::PlatformRig rig;
  std::shared_ptr<FakeClipboard> clip = rig.clipboard;
  std::shared_ptr<FakeKeySynth> keys = rig.key_synth;
  std::vector<std::string> pasted;
};

TEST_F(InputText, EmptyTextTouchesNothing) {
  clip->set_text("abc");
  ASSERT_TRUE(qm::system::input_text(""));
  EXPECT_EQ(keys->opened(), 0);
  EXPECT_TRUE(keys->log().empty());
  EXPECT_TRUE(clip->writes().empty());
  EXPECT_EQ(clip->text(), "abc");
}

TEST_F(InputText, PastesOnceAndPutsTheOldTextBack) {
  clip->set_text("abc");
  ASSERT_TRUE(qm::system::input_text("héllo 中文"));
  EXPECT_EQ(pasted, (Log{"héllo 中文"}));
  EXPECT_EQ(keys->log(), (Log{"ctrl_down", "v_click", "ctrl_up"}));
  EXPECT_EQ(clip->text(), "abc");
  EXPECT_EQ(clip->clears(), 0);
  EXPECT_EQ(keys->open_handles(), 0);
}

TEST_F(InputText, ImageBeforeGivesAnEmptyClipboardAfter) {
  clip->set_other();
  ASSERT_TRUE(qm::system::input_text("hello"));
  EXPECT_EQ(pasted, (Log{"hello"}));
  EXPECT_EQ(clip->text(), std::nullopt);
  EXPECT_FALSE(clip->holds_other());
  EXPECT_EQ(clip->clears(), 1);
}

TEST_F(InputText, EmptyBeforeIsEmptyAfter) {
  ASSERT_TRUE(qm::system::input_text("hello"));
  EXPECT_EQ(pasted, (Log{"hello"}));
  EXPECT_EQ(clip->text(), std::nullopt);
  EXPECT_EQ(clip->clears(), 1);
}

TEST_F(InputText, LogsScalarValuesNotBytes) {
  qm::log::Capture cap;
  ASSERT_TRUE(qm::system::input_text("中文中文中"));
  EXPECT_TRUE(cap.contains("Typing via clipboard: 5 chars"));
  EXPECT_TRUE(cap.contains("[quillmoran_lib::system::input][INFO] Text input complete"));
}

TEST_F(InputText, KeyboardThatCannotOpenLeavesTheClipboard) {
  clip->set_text("abc");
  keys->fail_open(true);
  auto st = qm::system::input_text("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no keyboard simulation");
  EXPECT_TRUE(clip->writes().empty());
  EXPECT_EQ(clip->text(), "abc");
}

TEST_F(InputText, FailedWriteSendsNoKeys) {
  clip->set_text("abc");
  clip->fail_write(true);
  auto st = qm::system::input_text("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "clipboard write refused");
  EXPECT_TRUE(keys->log().empty());
  EXPECT_EQ(clip->text(), "abc");
}

// A key event that fails ends the call at once: the transcript stays on the clipboard (the saved
// text is given up, nothing is cleared) and no key is left pressed.
class InputKeyFailure : public InputText, public ::testing::WithParamInterface<const char*> {};

TEST_P(InputKeyFailure, LeavesTheTranscriptAndReleases) {
  clip->set_text("abc");
  keys->fail_step(GetParam());
  qm::log::Capture cap;
  auto st = qm::system::input_text("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "key event refused");
  EXPECT_EQ(clip->text(), "hello");
  EXPECT_EQ(clip->writes(), (Log{"hello"}));
  EXPECT_FALSE(keys->control_down());
  EXPECT_EQ(keys->open_handles(), 0);
  EXPECT_TRUE(cap.contains("[WARN] key event refused; the text stays on the clipboard"));
  EXPECT_FALSE(cap.contains("Text input complete"));
}

TEST_P(InputKeyFailure, LeavesTheTranscriptWhenNothingWasSaved) {
  keys->fail_step(GetParam());
  ASSERT_FALSE(qm::system::input_text("hello"));
  EXPECT_EQ(clip->text(), "hello");
  EXPECT_EQ(clip->clears(), 0);
  EXPECT_FALSE(keys->control_down());
}

INSTANTIATE_TEST_SUITE_P(EachKeyStep, InputKeyFailure, ::testing::Values("ctrl_down", "v_click", "ctrl_up"));

TEST_F(InputText, UnreadableClipboardIsNotClearedAfterwards) {
  clip->set_text("abc");
  clip->fail_read(true);
  qm::log::Capture cap;
  ASSERT_TRUE(qm::system::input_text("hello"));
  EXPECT_EQ(pasted, (Log{"hello"}));
  EXPECT_EQ(clip->clears(), 0);
  EXPECT_EQ(clip->text(), "hello");
  EXPECT_EQ(clip->writes(), (Log{"hello"}));
  EXPECT_TRUE(cap.contains("Failed to read clipboard: clipboard owner did not answer"));
}

TEST_F(InputText, FailedRestoreIsOnlyAWarning) {
  clip->set_text("abc");
  clip->fail_write_at(1);
  qm::log::Capture cap;
  ASSERT_TRUE(qm::system::input_text("hello"));
  EXPECT_TRUE(cap.contains("[WARN] Failed to restore clipboard contents: clipboard write refused"));
  EXPECT_TRUE(cap.contains("Text input complete"));
}

TEST_F(InputText, FailedClearIsNoFailure) {
  clip->fail_clear(true);
  ASSERT_TRUE(qm::system::input_text("hello"));
  EXPECT_EQ(pasted, (Log{"hello"}));
}

// A slow target fetches the text 450 ms after the "v": it must still get the transcript, also when
// the paste first waited more than 1 s for held keys (ms the keys stay held).
class InputSlowTarget : public InputText, public ::testing::WithParamInterface<int> {};

TEST_P(InputSlowTarget, GetsTheTranscriptNotTheRestoredText) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetParam());
  keys->hold_modifiers([until] { return std::chrono::steady_clock::now() < until; });
  clip->set_text("abc");
  std::thread target;
  std::optional<std::string> got;
  keys->on_paste([&] {
    target = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(450));
      got = clip->fetch();
    });
  });
  ASSERT_TRUE(qm::system::input_text("hello"));
  ASSERT_TRUE(target.joinable());
  target.join();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(clip->text(), "abc");
}

INSTANTIATE_TEST_SUITE_P(AfterHeldKeys, InputSlowTarget, ::testing::Values(0, 1500));

// Our text stays on the clipboard for 150 ms after Ctrl+V before the restore, also when the target
// fetched it at once.
TEST_F(InputText, TextStaysAtLeast150MsAfterThePaste) {
  using namespace std::chrono_literals;
  for (const bool had_text : {true, false}) {
    auto clipboard = rig.install(std::make_shared<FakeClipboard>());
    auto keyboard = rig.install(std::make_shared<FakeKeySynth>());
    keyboard->on_paste([clipboard] { (void)clipboard->fetch(); });
    if (had_text) clipboard->set_text("abc");
    ASSERT_TRUE(qm::system::input_text("hello"));
    ASSERT_EQ(keyboard->log(), (Log{"ctrl_down", "v_click", "ctrl_up"}));
    const auto paste_end = keyboard->log_times().back();
    ASSERT_EQ(clipboard->writes(), had_text ? (Log{"hello", "abc"}) : (Log{"hello"})) << had_text;
    const auto restored = had_text ? clipboard->write_times().at(1) : clipboard->clear_times().at(0);
    EXPECT_GE(restored - paste_end, 150ms) << had_text;
  }
}

// Nobody fetches the text while it is ours (the keys went to a program that does not paste, or
// to one that fetches only after the wait, here 1.5 s after the "v"): nothing is reported as
// typed, nothing is restored over the text, and a late fetch still gets it.
class InputNotFetched : public InputText, public ::testing::WithParamInterface<int> {};  // ms, -1 never

TEST_P(InputNotFetched, LeavesTheTextOnTheClipboard) {
  clip->set_text("abc");
  std::thread target;
  std::optional<std::string> got;
  keys->on_paste([&] {
    if (GetParam() < 0) return;
    target = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
      got = clip->fetch();
    });
  });
  qm::log::Capture cap;
  auto st = qm::system::input_text("hello");
  if (target.joinable()) target.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "The focused program did not take the text: the text is on the clipboard, paste it by hand");
  EXPECT_EQ(clip->text(), "hello");
  EXPECT_EQ(clip->writes(), (Log{"hello"}));
  EXPECT_EQ(clip->clears(), 0);
  if (GetParam() >= 0) {
    EXPECT_EQ(got, "hello");
  }
  EXPECT_FALSE(keys->control_down());
  EXPECT_EQ(keys->open_handles(), 0);
  EXPECT_TRUE(cap.contains("[WARN] No program fetched the text; the text stays on the clipboard"));
  EXPECT_FALSE(cap.contains("Text input complete"));
}

INSTANTIATE_TEST_SUITE_P(FetchAfter, InputNotFetched, ::testing::Values(-1, 1500));

// A clipboard manager takes the clipboard over after each change, so the target fetches from it
// and never from us: the paste is no failure, and the old text (or an empty clipboard) comes back.
TEST_F(InputText, ClipboardManagerThatTakesItOverIsNoFailure) {
  for (const bool had_text : {true, false}) {
    auto clipboard = rig.install(std::make_shared<FakeClipboard>());
    auto keyboard = rig.install(std::make_shared<FakeKeySynth>());
    std::vector<std::string> got;
    keyboard->on_paste([&] { got.push_back(clipboard->fetch().value_or("<nothing>")); });
    if (had_text) clipboard->set_text("abc");
    clipboard->take_over(true);
    auto st = qm::system::input_text("managed");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(got, (Log{"managed"}));
    EXPECT_EQ(clipboard->text(), had_text ? std::optional<std::string>("abc") : std::nullopt);
  }
}

// The user still holds the hotkey's modifiers when the transcript arrives: the paste waits.
TEST_F(InputText, PasteWaitsForHeldModifiers) {
  std::atomic<bool> held{true};
  std::atomic<int> polls{0};
  keys->hold_modifiers([&] {
    if (++polls == 5) held = false;  // let go after a few looks
    return held.load();
  });
  bool held_at_paste = true;
  keys->on_paste([&] {
    held_at_paste = held.load();
    pasted.push_back(clip->fetch().value_or("<nothing>"));
  });
  ASSERT_TRUE(qm::system::input_text("after"));
  EXPECT_EQ(pasted, (Log{"after"}));
  EXPECT_FALSE(held_at_paste);
  EXPECT_GE(polls.load(), 5);
  EXPECT_EQ(keys->log(), (Log{"ctrl_down", "v_click", "ctrl_up"}));
}

// The hotkey's modifiers let go this long after the transcript is there (the hotkey's key first,
// the modifiers later): the paste waits for them and then goes ahead as Ctrl+V.
class InputModifiersLetGo : public InputText, public ::testing::WithParamInterface<int> {};

TEST_P(InputModifiersLetGo, PasteWaitsAndGoesAhead) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetParam());
  keys->hold_modifiers([until] { return std::chrono::steady_clock::now() < until; });
  clip->set_text("abc");
  ASSERT_TRUE(qm::system::input_text("let go"));
  EXPECT_EQ(pasted, (Log{"let go"}));
  EXPECT_GE(keys->log_times().at(0), until);
  EXPECT_EQ(keys->log(), (Log{"ctrl_down", "v_click", "ctrl_up"}));
  EXPECT_EQ(clip->text(), "abc");
}

INSTANTIATE_TEST_SUITE_P(AfterTheTranscript, InputModifiersLetGo, ::testing::Values(0, 300, 1500, 3000));

// Modifiers still held when the wait ends: no key is sent, the text stays on the clipboard (nothing
// is restored over it) and the error says so.
TEST_F(InputText, ModifiersHeldPastTheWaitLeaveTheTextOnTheClipboard) {
  keys->hold_modifiers([] { return true; });
  clip->set_text("abc");
  qm::log::Capture cap;
  auto st = qm::system::input_text("kept");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Modifier keys are still held down: the text is on the clipboard, paste it by hand");
  EXPECT_TRUE(keys->log().empty());
  EXPECT_TRUE(pasted.empty());
  EXPECT_EQ(clip->text(), "kept");
  EXPECT_EQ(clip->writes(), (Log{"kept"}));
  EXPECT_EQ(clip->clears(), 0);
  EXPECT_EQ(keys->open_handles(), 0);
  EXPECT_TRUE(cap.contains("[WARN] Modifier keys are still held down; the text stays on the clipboard"));
  EXPECT_FALSE(cap.contains("Text input complete"));
}

// A modifier pressed just after the paste's Control: no "v" goes with it; Control is let go and the
// paste waits for the modifier, then goes ahead.
TEST_F(InputText, ModifierPressedWithTheControlHoldsTheVBack) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> shift_until;
  keys->hold_modifiers([&] {
    if (!shift_until && keys->control_down()) shift_until = Clock::now() + std::chrono::milliseconds(200);
    return shift_until && Clock::now() < *shift_until;
  });
  ASSERT_TRUE(qm::system::input_text("late shift"));
  EXPECT_EQ(pasted, (Log{"late shift"}));
  EXPECT_EQ(keys->log(), (Log{"ctrl_down", "ctrl_up", "ctrl_down", "v_click", "ctrl_up"}));
  EXPECT_FALSE(keys->control_down());
}

// A Control press that does not take effect with nothing else held (the key already down, or the
// key map's Control keys changed): the paste ends after that one press, with no "v" and no lone
// Control taps after it, and leaves the text on the clipboard.
class InputControlNotDown : public InputText, public ::testing::WithParamInterface<int> {};

TEST_P(InputControlNotDown, OnePressThenTheTextStaysOnTheClipboard) {
  keys->drop_control_presses(GetParam());
  clip->set_text("abc");
  auto st = qm::system::input_text("kept");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "The Control key does not go down: the text is on the clipboard, paste it by hand");
  EXPECT_EQ(keys->log(), (Log{"ctrl_down", "ctrl_up"}));
  EXPECT_TRUE(pasted.empty());
  EXPECT_EQ(clip->text(), "kept");
  EXPECT_EQ(clip->clears(), 0);
  EXPECT_FALSE(keys->control_down());
  EXPECT_EQ(keys->open_handles(), 0);
}

// Dropped presses: the first one only, or every one.
INSTANTIATE_TEST_SUITE_P(DroppedPresses, InputControlNotDown, ::testing::Values(1, -1));

// The key map's Control keys decide which key goes down: without Control_L another Control key
// pastes; with none at all no key is sent and the text stays on the clipboard.
TEST_F(InputText, KeyMapWithoutControlLPastesWithAnotherControl) {
  keys->set_control_keys({"Control_R"});
  clip->set_text("abc");
  ASSERT_TRUE(qm::system::input_text("right"));
  EXPECT_EQ(pasted, (Log{"right"}));
  EXPECT_EQ(clip->text(), "abc");
}

TEST_F(InputText, KeyMapWithoutControlKeysLeavesTheTextOnTheClipboard) {
  keys->set_control_keys({});
  clip->set_text("abc");
  qm::log::Capture cap;
  auto st = qm::system::input_text("kept");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "No key of the keyboard map gives Control");
  EXPECT_TRUE(keys->log().empty());
  EXPECT_EQ(clip->text(), "kept");
  EXPECT_EQ(clip->clears(), 0);
  EXPECT_TRUE(cap.contains("[WARN] No key of the keyboard map gives Control; the text stays on the clipboard"));
}

}  // namespace
