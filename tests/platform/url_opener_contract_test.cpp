// One contract, two URL openers: the in-memory one and GIO's default handlers, here a handler of
// our own for http and https that writes what it was given to a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/test_dir.h"
#include "platform/fake/fake_url_opener.h"
#include "platform/linux/url_opener_gio.h"
#include "platform/url_opener.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using qm::platform::is_openable_web_url;
using qm::platform::UrlOpener;
using qm::testing::read_file;
using qm::testing::TestDir;
using qm::testing::write_file;

TEST(IsOpenableWebUrl, OnlyHttpAndHttpsWithAHost) {
  struct Row {
    const char* url;
    bool ok;
  };
  const Row rows[] = {
      {"https://example.com", true},
      {"http://example.com/path?q=1#frag", true},
      {"HTTPS://Example.COM/", true},
      {"https://example.com:8443/", true},
      {"https://user:pw@example.com/", true},
      {"https://[::1]:8080/x", true},
      {"https://xn--fsq.example/", true},
      {"https://例子.测试/路径", true},
      {"https://a%2Db.example/", true},
      {"https://example.com/?q=$(rm -rf)", false},  // a blank
      {"https://example.com/?q=$(id);'\"`x`", true},
      {"", false},
      {"example.com", false},
      {"//example.com/", false},
      {"https:", false},
      {"https:/example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://user@/", false},
      {"https://[]/", false},
      {"https://[::1/", false},
      {"https://[::1]x/", false},
      {"https://example.com:80a/", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\n", false},
      {"https://example.com/\x7f", false},
      {" https://example.com/", false},
      {"https://bad\\host/", false},
      {"https://a%zzb/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"mailto:someone@example.com", false},
      {"ftp://example.com/", false},
      {"httpx://example.com/", false},
      {"http+unix://example.com/", false},
  };
  // The URL is streamed into each failure, so a failing row names itself.
  for (const auto& r : rows) EXPECT_EQ(is_openable_web_url(r.url), r.ok) << r.url;
  // Twenty characters of address, a NUL and "x" make 22 bytes; the view keeps the NUL, so a check
  // that stopped at the NUL would accept the address.
  EXPECT_FALSE(is_openable_web_url(std::string_view("https://example.com/\0x", 22)));
}

// The handler's folder: GIO reads these variables when it first looks for handlers.
TestDir* g_dir = nullptr;

// A global environment runs once before any test, so the variables are set before GIO first looks
// for handlers.
class HandlerEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = new TestDir("url_opener");
    const fs::path d = g_dir->path();
    // The address goes to printf as `$1` data, never as shell code; it is written to `.part` and
    // renamed to `.url`, so a reader never sees half a file, and mktemp gives each open its own
    // name.
    write_file(d / "handler.sh",
               "#!/bin/sh\n"
               "f=$(mktemp '" +
                   (d / "opened").string() +
                   "/u.XXXXXX')\n"
                   "printf '%s' \"$1\" > \"$f.part\" && mv \"$f.part\" \"$f.url\" && rm -f \"$f\"\n");
    ::chmod((d / "handler.sh").c_str(), 0755);
    // The folder must exist before the handler's first mktemp runs inside it.
    fs::create_directories(d / "opened");
    // `%u` hands the handler one address as its only argument.
    write_file(d / "data/applications/qm-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + (d / "handler.sh").string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write_file(d / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=qm-test-browser.desktop\n"
               "x-scheme-handler/https=qm-test-browser.desktop\n");
    // The system data and config folders point at this empty one, keeping the machine's own
    // handlers and defaults out.
    fs::create_directories(d / "none");
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (d / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (d / "none").c_str(), 1);
  }
  void TearDown() override {
    delete g_dir;
    g_dir = nullptr;
  }
};
// gtest takes ownership of the environment; the pointer exists only so the registration runs
// during static initialisation.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HandlerEnv);

struct Backend {
  const char* name;
  // Builds a fresh opener for each test.
  std::function<std::shared_ptr<UrlOpener>()> make;
  // What the handler received so far, forgetting it; waits up to `wait` for `count` addresses.
  std::function<std::vector<std::string>(UrlOpener&, std::size_t count, std::chrono::milliseconds wait)> received;
};

// Lets gtest print a backend by its name.
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

// Polls every 20 ms until `count` finished files exist or `wait` ends; the outcome of `eventually`
// is ignored, so a time-out returns what was found.
std::vector<std::string> handler_files(std::size_t count, std::chrono::milliseconds wait) {
  std::vector<std::string> got;
  (void)qm::testing::eventually(
      [&] {
        // Cleared on each pass so a file is never counted twice.
        got.clear();
        for (const auto& e : fs::directory_iterator(g_dir->path() / "opened"))
          if (e.path().extension() == ".url") got.push_back(read_file(e.path()));
        return got.size() >= count;
      },
      wait, 20ms);
  // Everything in the folder is removed, so the next call sees only newer openings.
  for (const auto& e : fs::directory_iterator(g_dir->path() / "opened")) fs::remove(e.path());
  return got;
}

class UrlOpenerContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // The received call that follows, with count 0 and no wait, drains whatever earlier tests left
    // behind.
    opener = GetParam().make();
    (void)GetParam().received(*opener, 0, 0ms);
  }
  std::shared_ptr<UrlOpener> opener;
};

TEST_P(UrlOpenerContract, HandlerGetsTheAddressUnchanged) {
  // The last address carries shell commands that would create this file if any of them ran.
  const std::string pwned = (g_dir->path() / "pwned").string();
  for (const std::string& url :
       {std::string("https://example.com/"), std::string("http://example.com:8080/a?b=c&d=e#f"),
        std::string("https://example.com/a%20b%25c"), std::string("https://例子.测试/路径"),
        "https://example.com/?q=$(touch " + pwned + ");`touch " + pwned + "`'\"|&;<>"}) {
    // ASSERT stops the loop before a 10 s wait for an address that was never opened.
    ASSERT_TRUE(opener->open(url)) << url;
    EXPECT_EQ(GetParam().received(*opener, 1, 10s), std::vector<std::string>{url});
  }
  // Checked once every address has gone through the handler.
  EXPECT_FALSE(fs::exists(pwned));
}

TEST_P(UrlOpenerContract, AddressWithoutHandlerIsRefused) {
  const std::string refused[] = {
      "qm-no-such-scheme:abc", "not an address",
      "https://example.com/\0https://other.example/"s,  // not cut at the NUL
  };
  for (const std::string& url : refused) {
    // `st` is tested as a bool and carries an error when false.
    auto st = opener->open(url);
    ASSERT_FALSE(st) << ::testing::PrintToString(url);
    EXPECT_FALSE(st.error().text().empty());
  }
  // Waits 300 ms for a single address; an empty result shows no handler ran for any refused
  // address.
  EXPECT_TRUE(GetParam().received(*opener, 1, 300ms).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Backends, UrlOpenerContract,
    ::testing::Values(Backend{"fake", [] { return std::make_shared<qm::platform::fake::FakeUrlOpener>(); },
                              [](UrlOpener& o, std::size_t, std::chrono::milliseconds) {
                                // Count and wait are unused: the fake's record is read and cleared
                                // at once.
                                return static_cast<qm::platform::fake::FakeUrlOpener&>(o).take_opened();
                              }},
                      Backend{"gio", [] { return qm::platform::linux_backend::make_gio_url_opener(); },
                              [](UrlOpener&, std::size_t n, std::chrono::milliseconds wait) {
                                // The GIO handler is another process, so its results are awaited
                                // as files.
                                return handler_files(n, wait);
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
