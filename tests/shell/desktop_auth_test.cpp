// The browser sign-in: the callback parser and the query decoding as tables, then the real
// listener with the test playing the browser.
#include "shell/desktop_auth.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>  // before Asio
#include <vector>

#include "common/process_state.h"
#include "shell/account_fixture.h"

namespace qm::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// --- parsing -----------------------------------------------------------------------------------
TEST(AuthCallbackParse, TakesTheSignInValuesFromTheFirstLinesQuery) {
  struct Row {
    std::string request;
    std::string error;  // empty: parses
    shell::AuthCallback cb;
  };
  const std::string no_token = "Authentication failed: no token received from server";
  const std::vector<Row> rows = {
      {"GET /callback?token=abc&name=Ann&email=a%40b.c&image=https%3A%2F%2Fi HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "",
       {"abc", "Ann", "a@b.c", "https://i"}},
      {"GET /callback?token=one&token=two HTTP/1.1\r\n", "", {"two", "", "", ""}},
      {"GET /callback?Token=x&token=t HTTP/1.1", "", {"t", "", "", ""}},
      {"GET /callback?token=t&name=A+B%2BC HTTP/1.1", "", {"t", "A B+C", "", ""}},
      {"GET\t /x?token=t&email=  HTTP/1.1", "", {"t", "", "", ""}},
      {"GET /cb?token=t#name=frag HTTP/1.1", "", {"t", "", "", ""}},
      {"GET /cb?token=t&name=%zz%4", "", {"t", "%zz%4", "", ""}},
      {"GET /cb?token=t&name=%E6%97%A5%FF", "", {"t", "\xE6\x97\xA5\xEF\xBF\xBD", "", ""}},
      {"GET /cb?token=a%09b", "", {"a\tb", "", "", ""}},
      {"GET ?token=t HTTP/1.1", "", {"t", "", "", ""}},
      {"GET /cb?token=t\xC2\xA0HTTP/1.1", "", {"t", "", "", ""}},  // U+00A0 is white space too
      {"", "Empty HTTP request", {}},
      {"GET", "No path in request", {}},
      {"GET\r\n/cb?token=t HTTP/1.1", "No path in request", {}},
      {"\nGET /cb?token=t", "No path in request", {}},
      {"GET :x?token=t HTTP/1.1",
       "Failed to parse callback URL: Port number was not a decimal number between 0 and 65535",
       {}},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", no_token, {}},
      {"GET /callback?token=&name=Ann HTTP/1.1", no_token, {}},
      {"GET /callback?name=Ann HTTP/1.1", no_token, {}},
      {"GET /callback?token=a%0D%0AX-Evil:%201 HTTP/1.1", no_token, {}},
      {"GET /callback?token=a%00b HTTP/1.1", no_token, {}},
      {"GET /callback?token=%C3%A9 HTTP/1.1", no_token, {}},
  };
  for (const auto& row : rows) {
    auto r = shell::parse_auth_callback(row.request);
    if (!row.error.empty()) {
      ASSERT_FALSE(r.ok()) << row.request;
      EXPECT_EQ(r.error().text(), row.error) << row.request;
      continue;
    }
    ASSERT_TRUE(r.ok()) << row.request << ": " << r.error().text();
    EXPECT_EQ(r->token, row.cb.token) << row.request;
    EXPECT_EQ(r->name, row.cb.name) << row.request;
    EXPECT_EQ(r->email, row.cb.email) << row.request;
    EXPECT_EQ(r->image, row.cb.image) << row.request;
  }
}

TEST(AuthCallbackParse, FormDecoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Pairs>> rows = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"+%2B%20=%41", {{" + ", "A"}}},
      {"k=%e6%97%a5", {{"k", "\xE6\x97\xA5"}}},
      {"k=%E6%97", {{"k", "\xEF\xBF\xBD"}}},
      {"", {}},
  };
  for (const auto& [query, pairs] : rows) EXPECT_EQ(shell::parse_form_urlencoded(query), pairs) << query;
}

TEST(AuthCallbackParse, SignInAddressAndReply) {
  EXPECT_EQ(shell::sign_in_address("https://api.example", 54321),
            "https://api.example/auth/desktop?redirect=http%3A%2F%2Flocalhost%3A54321%2Fcallback");
  EXPECT_EQ(shell::auth_success_page().size(), 461u);
  const std::string page(shell::auth_success_page());
  EXPECT_EQ(page.substr(0, 49), "<!DOCTYPE html><html><head><meta charset=\"utf-8\">");
  EXPECT_NE(page.find("<h2>&#10003; Login successful</h2><p>You can close this tab and return to Quillmoran.</p>"),
            std::string::npos);
  EXPECT_EQ(shell::auth_success_reply(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 461\r\nConnection: "
            "close\r\n\r\n" +
                page);
}

// --- the listener ------------------------------------------------------------------------------
// What the browser gets back: every byte until the listener closes, within the bound. The request
// goes in pieces, `pause` apart; a listener that closes early just ends the exchange.
std::string browse(unsigned short port, const std::vector<std::string>& pieces, bool v6 = false,
                   std::chrono::milliseconds pause = 0ms, std::chrono::milliseconds bound = 10s) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  for (std::size_t i = 0; i < pieces.size() && !ec; ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    asio::write(s, asio::buffer(pieces[i]), ec);
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string reply;
  std::array<char, 4096> buf;
  std::function<void()> next = [&] {
    s.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& e, std::size_t n) {
      reply.append(buf.data(), n);
      if (!e) next();
    });
  };
  next();
  io.run_for(bound);
  if (!io.stopped()) ADD_FAILURE() << "the listener neither answered nor closed within " << bound.count() << " ms";
  s.close(ec);
  io.restart();
  io.poll();  // the aborted read ends while `next` is alive
  return reply;
}
std::string browse(unsigned short port, const std::string& request, bool v6 = false) {
  return browse(port, std::vector<std::string>{request}, v6);
}

bool can_connect(unsigned short port, bool v6 = false) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

bool connects_from(const char* address, unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address(address), port}, ec);
  return !ec;
}

bool has_ipv6_loopback() {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// The local addresses of the sockets listening on the port, as the kernel's table shows them
// ("/proc/net/tcp" or "/proc/net/tcp6").
std::vector<std::string> listening_addresses(const std::string& table, unsigned short port) {
  std::vector<std::string> out;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
      continue;
    // 32-bit words in the machine's order, each as 8 hex digits.
    const std::string hex = local.substr(0, colon);
    unsigned char bytes[16] = {};
    for (std::size_t w = 0; w * 8 < hex.size() && w < 4; ++w) {
      const auto word = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
      std::memcpy(bytes + w * 4, &word, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    out.emplace_back(text);
  }
  return out;
}

// The machine's own addresses that are not loopback ones, of a family.
std::vector<std::string> other_addresses(int family) {
  std::vector<std::string> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != family) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // Link-local ones need their interface: the others are enough.
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(all);
  return out;
}

int open_files() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    --n;  // the directory's own
  }
  return n;
}

// The soft limit of open files, for this scope, at what is open now plus headroom.
class FileLimit {
 public:
  explicit FileLimit(int headroom) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(open_files() + headroom);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;
  const rlimit& old() const { return old_; }

 private:
  rlimit old_{};
};

// Another process that opens `silent` connections to the port and holds them, then plays the
// browser on one more; what the browser got back comes through the pipe. Only system calls run
// in the child. Ends with the test process.
class Flood {
 public:
  Flood(unsigned short port, int silent, const rlimit& files) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    const std::string request = "GET /callback?token=through-the-flood HTTP/1.1\r\n\r\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      ::setrlimit(RLIMIT_NOFILE, &files);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const timeval bound{20, 0};
      for (int i = 0; i <= silent; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) ::_exit(2);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        if (i < silent) continue;
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
          if (::write(fds[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Flood() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // What the browser got, once the child has ended (20 s at most).
  std::string reply() {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (out_ >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// One sign-in running on its own thread, with the events and the opened addresses it produced.
// Every wait on it is bounded: a sign-in that never ends fails the test, and is cancelled and left
// to its thread when the test ends.
class SignIn {
 public:
  explicit SignIn(shell::AccountEnv env, Status open_result = ok_status()) : state_(std::make_shared<State>()) {
    env.emit = [st = state_](std::string_view event, const json& payload) {
      std::lock_guard l(st->mu);
      st->events.emplace_back(std::string(event), payload);
      st->cv.notify_all();
    };
    env.open_url = [st = state_, open_result](std::string_view url) {
      std::lock_guard l(st->mu);
      st->opened.emplace_back(url);
      return open_result;
    };
    std::thread([st = state_, env] {
      auto r = shell::start_desktop_auth(env);
      std::lock_guard l(st->mu);
      st->result = std::move(r);
      st->cv.notify_all();
    }).detach();
  }
  ~SignIn() {
    if (done_within(0ms)) return;
    shell::cancel_desktop_auth();
    if (!done_within(10s)) ADD_FAILURE() << "the sign-in did not end on a cancel";
  }
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // The port of the announced callback address.
  unsigned short port() {
    std::unique_lock l(state_->mu);
    EXPECT_TRUE(state_->cv.wait_for(l, 10s, [&] { return !state_->events.empty(); }));
    if (state_->events.empty()) return 0;
    const std::string url = state_->events[0].second.get<std::string>();
    const auto a = url.find("localhost%3A") + 12;
    return static_cast<unsigned short>(std::stoi(url.substr(a, url.find("%2F", a) - a)));
  }
  // The outcome, waited for at most `bound`; an error that says so when it did not come.
  Result<json> result(std::chrono::milliseconds bound = 20s) {
    if (!done_within(bound)) {
      ADD_FAILURE() << "the sign-in did not end within " << bound.count() << " ms";
      return Error("(still running)");
    }
    std::lock_guard l(state_->mu);
    return *state_->result;
  }
  bool done_within(std::chrono::milliseconds d) {
    std::unique_lock l(state_->mu);
    return state_->cv.wait_for(l, d, [&] { return state_->result.has_value(); });
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard l(state_->mu);
    return state_->events;
  }
  std::vector<std::string> opened() {
    std::lock_guard l(state_->mu);
    return state_->opened;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, json>> events;
    std::vector<std::string> opened;
    std::optional<Result<json>> result;
  };
  std::shared_ptr<State> state_;
};

class DesktopAuthTest : public AccountTest {
 protected:
  shell::AccountEnv auth_env(std::chrono::milliseconds wait = 10s) const {
    auto e = env();
    e.api_base = "https://svc.example";
    e.timings.auth_wait = wait;
    return e;
  }
};

TEST_F(DesktopAuthTest, TheBrowsersCallbackSignsIn) {
  store::AppSettings before;
  before.prompt_words = {"kept"};
  before.user_image = "old.png";
  save(before);
  SignIn run(auth_env());
  const auto port = run.port();
  const std::string address =
      "https://svc.example/auth/desktop?redirect=http%3A%2F%2Flocalhost%3A" + std::to_string(port) + "%2Fcallback";
  const auto reply = browse(port, "GET /callback?token=tok-9&name=&email=e%40x.com HTTP/1.1\r\nHost: localhost:" +
                                      std::to_string(port) + "\r\nAccept: text/html\r\n\r\n");
  EXPECT_EQ(reply, shell::auth_success_reply());
  auto r = run.result();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->dump(), R"({"email":"e@x.com","image":"","name":""})");
  ASSERT_EQ(run.events().size(), 1u);
  EXPECT_EQ(run.events()[0].first, "desktop_auth_url");
  EXPECT_EQ(run.events()[0].second, address);
  EXPECT_EQ(run.opened(), std::vector<std::string>{address});
  const auto s = settings();
  EXPECT_EQ(s.desktop_token, "tok-9");
  EXPECT_EQ(s.user_name, "e@x.com");
  EXPECT_EQ(s.user_phone, "e@x.com");
  EXPECT_EQ(s.user_image, std::nullopt);
  EXPECT_EQ(s.prompt_words, std::vector<std::string>{"kept"});
  EXPECT_FALSE(can_connect(port));
}

TEST_F(DesktopAuthTest, ListensOnTheIpv6LoopbackOnTheSamePort) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  SignIn run(auth_env());
  const auto port = run.port();
  EXPECT_EQ(browse(port, "GET /callback?token=t6&name=N&image=i.png HTTP/1.1\r\n\r\n", true),
            shell::auth_success_reply());
  auto r = run.result();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->dump(), R"({"email":"","image":"i.png","name":"N"})");
  EXPECT_EQ(settings().user_name, "N");
  EXPECT_EQ(settings().user_image, "i.png");
}

// Another program on [::1] with the port the system gave us for 127.0.0.1: that port is given up.
TEST_F(DesktopAuthTest, APortWhoseIpv6SideIsTakenIsGivenUp) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  asio::io_context io;
  tcp::acceptor squatter(io);
  squatter.open(tcp::v6());
  squatter.set_option(asio::ip::v6_only(true));
  squatter.bind({asio::ip::address_v6::loopback(), 0});
  squatter.listen();
  const auto taken = squatter.local_endpoint().port();
  auto e = auth_env();
  e.auth_port = [taken](int attempt) { return attempt == 0 ? taken : static_cast<unsigned short>(0); };
  SignIn run(e);
  const auto port = run.port();
  EXPECT_NE(port, taken);
  EXPECT_EQ(browse(port, "GET /callback?token=t HTTP/1.1\r\n\r\n", true), shell::auth_success_reply());
  EXPECT_TRUE(run.result().ok());
}

// A GET of the callback path that brings no usable token ends the sign-in without a reply.
TEST_F(DesktopAuthTest, ABadCallbackGetsNoReplyAndSavesNothing) {
  const std::string no_token = "Authentication failed: no token received from server";
  const std::vector<std::string> requests = {
      "GET /callback?token= HTTP/1.1\r\n\r\n",
      "GET /callback?token=a%0D%0AX-Injected%3A%201 HTTP/1.1\r\n\r\n",
      "GET /callback HTTP/1.1\r\n\r\n",
      "GET /callback?name=Ann\r\n",
  };
  for (const auto& request : requests) {
    SignIn run(auth_env());
    const auto port = run.port();
    EXPECT_EQ(browse(port, request), "") << request;
    auto r = run.result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), no_token) << request;
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
  }
}

// Only a GET of the callback path counts: everything else, also a request line that does not end
// within 8192 bytes, is answered 404 and the sign-in waits on for the browser.
TEST_F(DesktopAuthTest, OnlyAGetOfTheCallbackPathCounts) {
  struct Row {
    std::string name;
    std::string request;
    std::string reply;
  };
  const std::string line_past_the_bound =
      "GET /callback?token=early&pad=" + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n";
  const std::vector<Row> rows = {
      {"another path", "GET /favicon.ico?token=T1 HTTP/1.1\r\nHost: localhost\r\n\r\n", kNotFound},
      {"the root", "GET /?token=T2 HTTP/1.1\r\n\r\n", kNotFound},
      {"no path", "GET ?token=T3 HTTP/1.1\r\n\r\n", kNotFound},
      {"a longer path", "GET /callbackx?token=T4 HTTP/1.1\r\n\r\n", kNotFound},
      {"below the path", "GET /callback/x?token=T5 HTTP/1.1\r\n\r\n", kNotFound},
      {"POST", "POST /callback?token=T6 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kNotFound},
      {"HEAD", "HEAD /callback?token=T7 HTTP/1.1\r\n\r\n", kNotFound},
      {"lower-case get", "get /callback?token=T8 HTTP/1.1\r\n\r\n", kNotFound},
      {"the method alone", "GET\r\n\r\n", kNotFound},
      {"an empty line", "\r\n", kNotFound},
      {"no line end before the close", "GET /callback?token=T9", kNotFound},
      {"a line past 8192 bytes", line_past_the_bound, kNotFound},
      {"nothing", "", ""},
  };
  SignIn run(auth_env(60s));
  const auto port = run.port();
  for (const auto& row : rows) {
    EXPECT_EQ(browse(port, row.request), row.reply) << row.name;
    EXPECT_FALSE(run.done_within(50ms)) << row.name;
  }
  EXPECT_EQ(browse(port, "GET /callback?token=real HTTP/1.1\r\n\r\n"), shell::auth_success_reply());
  auto r = run.result();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(settings().desktop_token, "real");
}

// The token is looked at once the request line has come whole, however it was cut on the way.
TEST_F(DesktopAuthTest, ARequestInPiecesIsReadToTheEndOfItsLine) {
  SignIn run(auth_env());
  const std::vector<std::string> pieces = {"GET /callback?token=ab", "cdef&name=N", "an HTTP/1.1\r",
                                           "\nHost: x\r\n\r\n"};
  EXPECT_EQ(browse(run.port(), pieces, false, 150ms), shell::auth_success_reply());
  auto r = run.result();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(settings().desktop_token, "abcdef");
  EXPECT_EQ(settings().user_name, "Nan");
}

// A connection that sends nothing neither holds the listener nor stays open past its own bound.
TEST_F(DesktopAuthTest, ASilentConnectionDoesNotHoldTheListener) {
  auto e = auth_env(60s);
  e.timings.auth_request = 300ms;
  {
    SignIn run(e);
    const auto port = run.port();
    asio::io_context io;
    tcp::socket silent(io);
    silent.connect({asio::ip::make_address("127.0.0.1"), port});
    // Closed from the listener's side once its bound is over: the read sees the end.
    std::array<char, 16> buf;
    bool ended = false;
    silent.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& ec, std::size_t) { ended = !!ec; });
    io.run_for(5s);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(run.done_within(0ms));
    // The browser still gets through.
    EXPECT_EQ(browse(port, "GET /callback?token=after-silence HTTP/1.1\r\n\r\n"), shell::auth_success_reply());
    ASSERT_TRUE(run.result().ok());
    EXPECT_EQ(settings().desktop_token, "after-silence");
  }
  {
    // A silent one still open while the browser comes.
    e.timings.auth_request = 30s;
    SignIn run(e);
    const auto port = run.port();
    asio::io_context io;
    tcp::socket silent(io);
    silent.connect({asio::ip::make_address("127.0.0.1"), port});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(browse(port, "GET /callback?token=beside-silence HTTP/1.1\r\n\r\n"), shell::auth_success_reply());
    ASSERT_TRUE(run.result().ok());
    EXPECT_EQ(settings().desktop_token, "beside-silence");
  }
}

// Bound to the loopback address itself: another address of the loopback network is refused.
TEST_F(DesktopAuthTest, ListensOnTheLoopbackAddressOnly) {
  SignIn run(auth_env(60s));
  const auto port = run.port();
  EXPECT_FALSE(connects_from("127.0.0.2", port));
  EXPECT_TRUE(can_connect(port));
  shell::cancel_desktop_auth();
  EXPECT_EQ(run.result().error().text(), "cancelled");
}

// Each listener is bound to its loopback address itself, not to every address of its family: the
// kernel's table says so, and the machine's other addresses are refused.
TEST_F(DesktopAuthTest, EachListenerIsBoundToItsLoopbackAddress) {
  struct Row {
    const char* table;
    int family;
    const char* address;
  };
  SignIn run(auth_env(60s));
  const auto port = run.port();
  for (const Row& r : {Row{"/proc/net/tcp", AF_INET, "127.0.0.1"}, Row{"/proc/net/tcp6", AF_INET6, "::1"}}) {
    SCOPED_TRACE(r.address);
    if (r.family == AF_INET6 && !has_ipv6_loopback()) continue;
    EXPECT_EQ(listening_addresses(r.table, port), std::vector<std::string>{r.address});
    for (const auto& other : other_addresses(r.family)) EXPECT_FALSE(connects_from(other.c_str(), port)) << other;
  }
  EXPECT_FALSE(connects_from("127.0.0.2", port));
  shell::cancel_desktop_auth();
  EXPECT_EQ(run.result().error().text(), "cancelled");
}

// Another process opens more connections than the listener may hold, or than there are files
// left for: the oldest are dropped, an accept short of files waits and tries again, and the
// browser that comes after them still signs in.
TEST_F(DesktopAuthTest, AFloodOfConnectionsCannotEndTheSignIn) {
  struct Row {
    const char* what;
    int headroom;  // files left to the process while the sign-in listens
    int silent;
    std::chrono::milliseconds request_bound;
  };
  const Row rows[] = {
      {"more connections than are held at once", 100, 300, 60s},
      {"fewer files than connections held at once", 24, 150, 300ms},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto e = auth_env(20s);
    e.timings.auth_request = r.request_bound;
    SignIn run(e);
    const auto port = run.port();
    Result<json> result = Error("(not run)");
    std::string reply;
    {
      FileLimit limit(r.headroom);
      Flood flood(port, r.silent, limit.old());
      reply = flood.reply();
      result = run.result(30s);
    }
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(reply, shell::auth_success_reply());
    EXPECT_EQ(settings().desktop_token, "through-the-flood");
  }
}

TEST_F(DesktopAuthTest, ABrowserThatCannotBeOpenedEndsTheSignIn) {
  SignIn run(auth_env(), Error("no handler for https"));
  const auto port = run.port();
  auto r = run.result();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Failed to open browser: no handler for https");
  EXPECT_EQ(run.events().size(), 1u);  // announced before the browser was asked
  EXPECT_FALSE(can_connect(port));
}

TEST_F(DesktopAuthTest, TimesOutAndClosesThePort) {
  SignIn run(auth_env(400ms));
  const auto port = run.port();
  auto r = run.result();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Login timed out. Please try again.");
  EXPECT_FALSE(can_connect(port));
}

// A connection that sends nothing holds the sign-in only for what is left of the wait, and a
// cancel ends it at once.
TEST_F(DesktopAuthTest, ASilentConnectionIsBounded) {
  {
    SignIn run(auth_env(600ms));
    asio::io_context io;
    tcp::socket silent(io);
    silent.connect({asio::ip::make_address("127.0.0.1"), run.port()});
    ASSERT_TRUE(run.done_within(5s));
    auto r = run.result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Login timed out. Please try again.");
  }
  {
    SignIn run(auth_env(60s));
    asio::io_context io;
    tcp::socket silent(io);
    silent.connect({asio::ip::make_address("127.0.0.1"), run.port()});
    std::this_thread::sleep_for(150ms);
    shell::cancel_desktop_auth();
    ASSERT_TRUE(run.done_within(2s));
    EXPECT_EQ(run.result().error().text(), "cancelled");
  }
}

TEST_F(DesktopAuthTest, CancelEndsTheWaitWithinATick) {
  SignIn run(auth_env(60s));
  const auto port = run.port();
  const auto t0 = std::chrono::steady_clock::now();
  shell::cancel_desktop_auth();
  ASSERT_TRUE(run.done_within(2s));
  const auto took = std::chrono::steady_clock::now() - t0;
  auto r = run.result();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cancelled");
  EXPECT_LT(took, 1s);  // one 100 ms tick, with room for a loaded machine
  EXPECT_FALSE(can_connect(port));
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// A cancel given before a start has no effect on it: the start clears the flag.
TEST_F(DesktopAuthTest, ACancelBeforeTheStartIsForgotten) {
  shell::cancel_desktop_auth();
  EXPECT_TRUE(desktop_auth_cancel.load());
  SignIn run(auth_env());
  const auto port = run.port();
  EXPECT_FALSE(desktop_auth_cancel.load());
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(run.done_within(0ms));
  EXPECT_EQ(browse(port, "GET /callback?token=t HTTP/1.1\r\n\r\n"), shell::auth_success_reply());
  EXPECT_TRUE(run.result().ok());
}

// A cancel ends every sign-in waiting at that moment, even when a newer start clears the flag
// before the older one looks again; the newer one waits on.
TEST_F(DesktopAuthTest, AQuickNewStartCannotSwallowACancel) {
  auto slow_tick = auth_env(60s);
  slow_tick.timings.auth_poll = 500ms;  // the new start surely clears the flag before the next look
  SignIn first(slow_tick);
  first.port();
  std::this_thread::sleep_for(50ms);
  shell::cancel_desktop_auth();
  SignIn second(auth_env(60s));
  const auto second_port = second.port();
  EXPECT_FALSE(desktop_auth_cancel.load());
  ASSERT_TRUE(first.done_within(3s));
  EXPECT_EQ(first.result().error().text(), "cancelled");
  EXPECT_FALSE(second.done_within(300ms));
  EXPECT_EQ(browse(second_port, "GET /callback?token=second HTTP/1.1\r\n\r\n"), shell::auth_success_reply());
  ASSERT_TRUE(second.result().ok());
  EXPECT_EQ(settings().desktop_token, "second");
}

// The browser is told first; a settings file that cannot be changed then fails the command.
TEST_F(DesktopAuthTest, ASettingsFileThatCannotBeWrittenFailsAfterTheReply) {
  write_file(settings_file(), "{ damaged");
  SignIn run(auth_env());
  EXPECT_EQ(browse(run.port(), "GET /callback?token=t HTTP/1.1\r\n\r\n"), shell::auth_success_reply());
  auto r = run.result();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_EQ(read_file(settings_file()), "{ damaged");
}

}  // namespace
}  // namespace qm::test
