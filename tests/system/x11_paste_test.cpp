// input_text on the real X11 clipboard and XTest, pasting into a GTK entry that has the focus.
#include <gtest/gtest.h>

// Xlib after gtest: its macros clash with names in gtest.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "fixtures/eventually.h"
#include "fixtures/paste_window.h"
#include "fixtures/platform_rig.h"
#include "fixtures/run_command.h"
#include "platform/clipboard.h"
#include "platform/key_synth.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/xtest_keys.h"
#include "system/input.h"

namespace {

using namespace std::chrono_literals;

using qm::testing::PasteWindow;
using qm::testing::run;
using qm::testing::sh;
using qm::testing::xclip_out;

class X11Paste : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qm::log::init(std::nullopt);
    rig = new qm::testing::PlatformRig("x11_paste");
    auto cb = qm::platform::linux_backend::make_x11_clipboard();
    ASSERT_TRUE(cb) << cb.error().text();
    rig->install(*cb);
    rig->install(qm::platform::linux_backend::make_xtest_keys());
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fixture.start(QM_PASTE_FIXTURE));
    ASSERT_EQ(fixture.ask("focus"), "FOCUSED");
    auto [focus, rc] = run("xdotool getwindowfocus");
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(std::stoul(focus), std::stoul(fixture.window()));
  }

  // The entry's text once it has settled (a paste lands shortly after input_text returns).
  std::optional<std::string> settled_entry(const std::string& expect) {
    std::optional<std::string> t;
    (void)qm::testing::eventually(
        [&] {
          t = fixture.entry_text();
          return t == expect;
        },
        2s);
    return t;
  }

  PasteWindow fixture;
  static inline qm::testing::PlatformRig* rig = nullptr;
};

TEST_F(X11Paste, PastesTheTextAndPutsTheOldClipboardBack) {
  ASSERT_TRUE(qm::testing::xclip_in("abc"));
  qm::log::Capture cap;
  ASSERT_TRUE(qm::system::input_text("héllo 中文"));
  EXPECT_EQ(settled_entry("héllo 中文"), "héllo 中文");
  EXPECT_EQ(xclip_out(), "abc");
  EXPECT_TRUE(cap.contains("Typing via clipboard: 8 chars"));
  EXPECT_TRUE(cap.contains("Text input complete"));
}

TEST_F(X11Paste, EmptyClipboardIsEmptyAfter) {
  ASSERT_TRUE(qm::platform::clipboard()->clear());
  ASSERT_EQ(qm::platform::clipboard()->read_text().kind, qm::platform::ClipboardRead::Kind::no_text);
  ASSERT_TRUE(qm::system::input_text("hello"));
  EXPECT_EQ(settled_entry("hello"), "hello");
  auto [out, rc] = run("timeout 5 xclip -selection clipboard -o 2>/dev/null");
  EXPECT_EQ(out, "");
  EXPECT_NE(rc, 0);
  EXPECT_EQ(qm::platform::clipboard()->read_text().kind, qm::platform::ClipboardRead::Kind::no_text);
}

TEST_F(X11Paste, ImageOnTheClipboardIsNoText) {
  ASSERT_TRUE(sh("printf '\\x89PNG\\r\\n' | xclip -selection clipboard -t image/png -i >/dev/null 2>&1"));
  std::this_thread::sleep_for(100ms);
  auto r = qm::platform::clipboard()->read_text();
  EXPECT_EQ(r.kind, qm::platform::ClipboardRead::Kind::no_text) << r.error;
  ASSERT_TRUE(qm::system::input_text("pic"));
  EXPECT_EQ(settled_entry("pic"), "pic");
  EXPECT_EQ(run("timeout 5 xclip -selection clipboard -o 2>/dev/null").second, 1);
}

// Large texts go through the incremental transfer both ways.
TEST_F(X11Paste, LargeTextsBothWays) {
  std::string big;
  for (int i = 0; big.size() < 1'500'000; ++i) big += "line " + std::to_string(i) + " ünïcödé\n";
  ASSERT_TRUE(qm::platform::clipboard()->write_text(big));
  auto back = xclip_out();
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);

  std::string path = ::testing::TempDir() + "big.txt";
  std::ofstream(path, std::ios::binary) << big << "tail";
  ASSERT_TRUE(sh("xclip -selection clipboard -i " + path + " >/dev/null 2>&1"));
  std::this_thread::sleep_for(100ms);
  auto r = qm::platform::clipboard()->read_text();
  ASSERT_EQ(r.kind, qm::platform::ClipboardRead::Kind::text) << r.error;
  EXPECT_EQ(r.text.size(), big.size() + 4);
  EXPECT_TRUE(r.text == big + "tail");
  ASSERT_TRUE(qm::platform::clipboard()->clear());
}

// A layout with no key for "v": a free key code carries it for the paste, and is given back.
TEST_F(X11Paste, LayoutWithoutVStillPastes) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const KeyCode kc = XKeysymToKeycode(d, XK_v);
  ASSERT_NE(kc, 0);
  int per = 0;
  KeySym* old = XGetKeyboardMapping(d, kc, 1, &per);
  std::vector<KeySym> saved(old, old + per);
  XFree(old);
  std::vector<KeySym> none(per, NoSymbol);
  XChangeKeyboardMapping(d, kc, per, none.data(), 1);
  XSync(d, False);
  ASSERT_EQ(XKeysymToKeycode(d, XK_v), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(fixture.ask("clear"), "CLEARED");
  auto st = qm::system::input_text("sans v");
  auto entry = settled_entry("sans v");
  XSync(d, False);
  bool given_back = XKeysymToKeycode(d, XK_v) == 0;
  XChangeKeyboardMapping(d, kc, per, saved.data(), 1);
  XSync(d, False);
  XCloseDisplay(d);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(entry, "sans v");
  EXPECT_TRUE(given_back);
}

// The keys reach a window that does not paste (one that took the focus meanwhile): nobody fetches
// the text, so nothing is reported as typed and the text stays on the clipboard.
TEST_F(X11Paste, KeysThatReachNoPasteLeaveTheTextOnTheClipboard) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  XMapWindow(d, other);
  XSync(d, False);
  const bool viewable = qm::testing::eventually([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, other, &a) && a.map_state == IsViewable;
  });
  XSetInputFocus(d, other, RevertToParent, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(qm::testing::xclip_in("abc"));
  auto st = qm::system::input_text("lost ✓");
  const auto entry = fixture.entry_text();
  XDestroyWindow(d, other);
  XCloseDisplay(d);
  ASSERT_TRUE(viewable);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "The focused program did not take the text: the text is on the clipboard, paste it by hand");
  EXPECT_EQ(xclip_out(), "lost ✓");
  EXPECT_EQ(entry, "");
}

// A clipboard manager takes the clipboard over after each change, so the entry may get the text
// from it and not from us: the paste is no failure, and the old text comes back (the manager then
// holds it).
TEST_F(X11Paste, ClipboardManagerThatTakesTheClipboardOver) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  PasteWindow keeper;  // the same line protocol: it prints "READY <its window>"
  ASSERT_TRUE(keeper.start(QM_CLIPBOARD_KEEPER));
  const Window kept_by = std::stoul(keeper.window());
  auto owner = [&] { return XGetSelectionOwner(d, clipboard); };
  ASSERT_TRUE(qm::testing::xclip_in("abc"));
  ASSERT_TRUE(qm::testing::eventually([&] { return owner() == kept_by; }));
  auto st = qm::system::input_text("managed ✓");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(settled_entry("managed ✓"), "managed ✓");
  EXPECT_TRUE(qm::testing::eventually([&] { return owner() == kept_by; }));
  EXPECT_EQ(xclip_out(), "abc");
  XCloseDisplay(d);
}

TEST_F(X11Paste, OwnTextIsReadBackWithoutARoundTrip) {
  ASSERT_TRUE(qm::platform::clipboard()->write_text("mine ✓"));
  auto r = qm::platform::clipboard()->read_text();
  EXPECT_EQ(r.kind, qm::platform::ClipboardRead::Kind::text);
  EXPECT_EQ(r.text, "mine ✓");
  EXPECT_EQ(xclip_out(), "mine ✓");
  EXPECT_EQ(run("timeout 5 xclip -selection clipboard -t STRING -o").first, "mine ?");
  EXPECT_EQ(run("timeout 5 xclip -selection clipboard -t TARGETS -o").first, "TARGETS\nUTF8_STRING\nSTRING\nTEXT\n");
  ASSERT_TRUE(qm::platform::clipboard()->clear());
}

}  // namespace
