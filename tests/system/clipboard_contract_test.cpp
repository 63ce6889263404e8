// One contract, two clipboards: the in-memory one and the X11 selection owner.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/desktop.h"
#include "fixtures/eventually.h"
#include "fixtures/run_command.h"
#include "platform/clipboard.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/linux/x11_clipboard.h"

namespace {

using namespace std::chrono_literals;
using qm::platform::Clipboard;
using qm::platform::ClipboardRead;
using qm::platform::Fetch;
using Clock = std::chrono::steady_clock;

struct Backend {
  const char* name;
  // Why this machine cannot run the backend (the real one needs the test desktop).
  std::function<std::optional<std::string>()> missing;
  std::function<std::shared_ptr<Clipboard>()> make;
  // Plays another program pasting now.
  std::function<void(Clipboard&)> fetch;
  // Plays another program taking the clipboard over.
  std::function<void(Clipboard&)> take_over;
  // What a reader sees of the clipboard; for the X11 selection that is another client.
  std::function<ClipboardRead(Clipboard&)> read_back;
};

void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

class ClipboardContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (auto why = GetParam().missing()) GTEST_SKIP() << *why;
    cb = GetParam().make();
    ASSERT_TRUE(cb);
  }
  void TearDown() override {
    if (cb) (void)cb->clear();
  }
  std::shared_ptr<Clipboard> cb;
};

TEST_P(ClipboardContract, WrittenTextReadsBack) {
  for (const std::string& t : {std::string("abc"), std::string("héllo 中文 ✓"), std::string("line 1\nline 2\n"),
                               std::string(70000, 'x'), std::string(300000, 'y')}) {
    ASSERT_TRUE(cb->write_text(t));
    auto r = GetParam().read_back(*cb);
    ASSERT_EQ(r.kind, ClipboardRead::Kind::text) << r.error;
    EXPECT_EQ(r.text, t);
  }
}

TEST_P(ClipboardContract, ClearedClipboardHasNoText) {
  ASSERT_TRUE(cb->write_text("abc"));
  ASSERT_TRUE(cb->clear());
  EXPECT_EQ(cb->read_text().kind, ClipboardRead::Kind::no_text);
  // Clearing an empty clipboard is fine too.
  EXPECT_TRUE(cb->clear());
}

TEST_P(ClipboardContract, FetchIsReportedOnlyAfterIt) {
  ASSERT_TRUE(cb->write_text("abc"));
  auto since = Clock::now();
  EXPECT_EQ(cb->wait_fetched(since, Clock::now() + 50ms), Fetch::not_fetched);
  GetParam().fetch(*cb);
  EXPECT_EQ(cb->wait_fetched(since, Clock::now() + 2s), Fetch::fetched);
  // A new text has not been fetched yet.
  ASSERT_TRUE(cb->write_text("def"));
  EXPECT_EQ(cb->wait_fetched(since, Clock::now() + 50ms), Fetch::not_fetched);
}

// Another program takes the clipboard over: the text is not reported fetched, and not as still
// ours; once written again it is ours again.
TEST_P(ClipboardContract, TakeOverIsTold) {
  ASSERT_TRUE(cb->write_text("abc"));
  auto since = Clock::now();
  ASSERT_NO_FATAL_FAILURE(GetParam().take_over(*cb));
  EXPECT_TRUE(
      qm::testing::eventually([&] { return cb->wait_fetched(since, Clock::now() + 20ms) == Fetch::taken_over; }, 5s));
  ASSERT_TRUE(cb->write_text("def"));
  EXPECT_EQ(cb->wait_fetched(since, Clock::now() + 50ms), Fetch::not_fetched);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ClipboardContract,
    ::testing::Values(Backend{"fake", [] { return std::optional<std::string>(); },
                              [] { return std::make_shared<qm::platform::fake::FakeClipboard>(); },
                              [](Clipboard& c) { (void)static_cast<qm::platform::fake::FakeClipboard&>(c).fetch(); },
                              [](Clipboard& c) { static_cast<qm::platform::fake::FakeClipboard&>(c).take_over(); },
                              [](Clipboard& c) { return c.read_text(); }},
                      Backend{"x11", qm::testing::no_display,
                              []() -> std::shared_ptr<Clipboard> {
                                auto r = qm::platform::linux_backend::make_x11_clipboard();
                                return r ? *r : nullptr;
                              },
                              [](Clipboard&) {
                                ASSERT_TRUE(qm::testing::sh("timeout 5 xclip -selection clipboard -o >/dev/null 2>&1"));
                              },
                              [](Clipboard&) {
                                ASSERT_TRUE(qm::testing::sh(
                                    "printf other | xclip -selection clipboard -i -l 1 >/dev/null 2>&1"));
                              },
                              [](Clipboard&) -> ClipboardRead {
                                // A second connection: the text travels through the X server, not our own copy.
                                auto other = qm::platform::linux_backend::make_x11_clipboard();
                                if (!other) return {ClipboardRead::Kind::failed, {}, other.error().text()};
                                return (*other)->read_text();
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
