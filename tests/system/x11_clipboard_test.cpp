// The X11 clipboard's own thread: asleep whenever no transfer is pending, and a large transfer whose
// requestor went quiet is given up. Its wake-ups are the context switches the kernel counts for it.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fixtures/desktop.h"
#include "fixtures/eventually.h"
#include "fixtures/run_command.h"
#include "platform/clipboard.h"
#include "platform/linux/x11_clipboard.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::platform::Clipboard;
using qm::platform::ClipboardRead;

std::set<long> own_threads() {
  std::set<long> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) out.insert(std::stol(t.path().filename().string()));
  return out;
}

// How often the thread was put to sleep or off the processor so far.
long switches(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
      total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

std::string big_text() {
  std::string t;
  for (int i = 0; t.size() < 1'000'000; ++i) t += "line " + std::to_string(i) + " ünïcödé\n";
  return t;
}

// Another client that asks for the clipboard's text and takes the first answer of a large text (the
// announcement of an incremental transfer) without ever asking for the chunks.
class QuietRequestor {
 public:
  QuietRequestor() : d_(XOpenDisplay(nullptr)) {
    if (d_) w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
  }
  ~QuietRequestor() {
    if (d_) XCloseDisplay(d_);
  }
  QuietRequestor(const QuietRequestor&) = delete;
  QuietRequestor& operator=(const QuietRequestor&) = delete;

  // True once the owner has announced an incremental transfer.
  bool ask() {
    if (!d_) return false;
    const Atom prop = XInternAtom(d_, "QM_TEST_IN", False);
    XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, "UTF8_STRING", False), prop, w_,
                      CurrentTime);
    XFlush(d_);
    XEvent ev;
    const bool answered = qm::testing::eventually(
        [&] {
          if (XCheckTypedWindowEvent(d_, w_, SelectionNotify, &ev)) return true;
          pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
          ::poll(&pfd, 1, 20);
          return false;
        },
        5s);
    if (!answered || ev.xselection.property != prop) return false;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w_, prop, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
        Success)
      return false;
    if (data) XFree(data);
    return type == XInternAtom(d_, "INCR", False);
  }
  // Whether any client (the owner, for its transfer) still listens to this window's property changes.
  bool watched() {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w_, &a);
    return (a.all_event_masks & PropertyChangeMask) != 0;
  }

 private:
  Display* d_;
  Window w_ = 0;
};

struct Case {
  const char* name;
  std::function<void(Clipboard&)> before;  // what happened before the clipboard fell idle
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class X11ClipboardThread : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto why = qm::testing::no_display()) GTEST_SKIP() << *why;
    const auto before = own_threads();
    auto made = qm::platform::linux_backend::make_x11_clipboard();
    ASSERT_TRUE(made) << made.error().text();
    cb = *made;
    for (long t : own_threads())
      if (!before.contains(t)) started.push_back(t);
    ASSERT_EQ(started.size(), 1u) << "the clipboard should start one thread";
  }
  void TearDown() override {
    if (cb) (void)cb->clear();
  }
  std::shared_ptr<Clipboard> cb;
  std::vector<long> started;
};

TEST_P(X11ClipboardThread, SleepsWhileNoTransferIsPending) {
  ASSERT_NO_FATAL_FAILURE(GetParam().before(*cb));
  std::this_thread::sleep_for(1s);  // what the last events left to do
  const long from = switches(started[0]);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(switches(started[0]) - from, 0) << "wake-ups of the clipboard thread over an idle second";
}

INSTANTIATE_TEST_SUITE_P(
    After, X11ClipboardThread,
    ::testing::Values(Case{"Start", [](Clipboard&) {}},
                      Case{"OwnTextWrittenAndRead",
                           [](Clipboard& cb) {
                             ASSERT_TRUE(cb.write_text("abc"));
                             EXPECT_EQ(cb.read_text().text, "abc");
                           }},
                      Case{"TextOfAnotherClientRead",
                           [](Clipboard& cb) {
                             ASSERT_TRUE(qm::testing::sh("printf xyz | xclip -selection clipboard -i >/dev/null 2>&1"));
                             // xclip takes the selection from the process it leaves behind, a moment later.
                             EXPECT_TRUE(
                                 qm::testing::eventually([&] { return cb.read_text().text == "xyz"; }, 5s, 50ms));
                           }},
                      Case{"LargeTextPastedElsewhere",
                           [](Clipboard& cb) {
                             const std::string big = big_text();
                             ASSERT_TRUE(cb.write_text(big));
                             EXPECT_TRUE(qm::testing::run("timeout 10 xclip -selection clipboard -o").first == big);
                           }},
                      Case{"LargeTransferWhoseRequestorWentQuiet",
                           [](Clipboard& cb) {
                             ASSERT_TRUE(cb.write_text(big_text()));
                             QuietRequestor quiet;
                             ASSERT_TRUE(quiet.ask()) << "no incremental transfer announced";
                             EXPECT_TRUE(quiet.watched()) << "the owner does not follow its transfer";
                             EXPECT_TRUE(qm::testing::eventually([&] { return !quiet.watched(); }, 10s, 50ms))
                                 << "the quiet transfer was never given up";
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
