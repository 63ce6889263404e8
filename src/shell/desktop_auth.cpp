#include "shell/desktop_auth.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Asio: coroutine support of Boost 1.74 with g++ 12
#include <vector>

#include "common/process_state.h"
#include "common/text.h"
#include "shell/http_client.h"
#include "shell/service_api.h"
#include "store/settings.h"

namespace qm::shell {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

namespace {

constexpr std::string_view kCallbackPath = "/callback";

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr std::size_t kRequestBytes = 8192;

// Connections held at once: a new one beyond these drops the oldest, so that a flood of
// connections cannot take every file the process may open.
constexpr std::size_t kHeldConnections = 64;

// An accept that failed for a passing reason is tried again after this.
constexpr std::chrono::milliseconds kAcceptRetry{50};

// Out of files or buffers for a while, or a peer gone before its connection was taken.
bool transient_accept_error(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space ||
         ec == errc::not_enough_memory || ec == errc::connection_aborted;
}

constexpr std::string_view kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quillmoran</title><style>"
    "body{font-family:system-ui;display:flex;align-items:center;justify-content:center;height:100vh;margin:0;"
    "background:#0a0a0a;color:#fff}div{text-align:center}h2{margin-bottom:8px;font-size:20px;font-weight:600}"
    "p{color:#888;margin:0;font-size:14px}"
    "</style></head><body><div><h2>&#10003; Login successful</h2><p>You can close this tab and return to "
    "Quillmoran.</p></div></body></html>";

// White space as Unicode defines it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The n-th piece (from 1) of the line split at runs of white space (the line is valid UTF-8).
std::optional<std::string_view> nth_piece(std::string_view line, int n) {
  int piece = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size()) {  // skip white space
      const auto seq = decode_utf8_lossy(line, i);
      if (!is_space(seq.cp)) break;
      i += seq.len;
    }
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size()) {
      const auto seq = decode_utf8_lossy(line, i);
      if (is_space(seq.cp)) break;
      i += seq.len;
    }
    if (++piece == n) return line.substr(start, i - start);
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return lossy_utf8(bytes);
}

// The query of "http://localhost" + path, parsed as a URL.
Result<std::string> callback_query(std::string_view path) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Error("Failed to parse callback URL: out of memory");
  const std::string url = "http://localhost" + std::string(path);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Error("Failed to parse callback URL: " + std::string(curl_url_strerror(rc)));
  char* q = nullptr;
  const CURLUcode rc = curl_url_get(u.get(), CURLUPART_QUERY, &q, 0);
  if (rc == CURLUE_NO_QUERY) return std::string();
  if (rc != CURLUE_OK) return Error("Failed to parse callback URL: " + std::string(curl_url_strerror(rc)));
  std::string out(q ? q : "");
  curl_free(q);
  return out;
}

// Both loopback listeners on one port: 127.0.0.1, and [::1] where the system has IPv6, since the
// callback address names "localhost". A port whose [::1] side another program holds is given up.
struct Listeners {
  std::unique_ptr<tcp::acceptor> v4;
  std::unique_ptr<tcp::acceptor> v6;
  unsigned short port = 0;
};

Result<Listeners> open_listeners(asio::io_context& io, const std::function<unsigned short(int)>& port_for) {
  error_code last;
  for (int attempt = 0; attempt < 32; ++attempt) {
    Listeners l;
    l.v4 = std::make_unique<tcp::acceptor>(io);
    error_code ec;
    const tcp::endpoint any4(asio::ip::make_address_v4("127.0.0.1"), port_for ? port_for(attempt) : 0);
    l.v4->open(any4.protocol(), ec);
    if (!ec) l.v4->bind(any4, ec);
    if (!ec) l.v4->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("Failed to start auth server: " + ec.message());
    const auto local = l.v4->local_endpoint(ec);
    if (ec) return Error("Failed to get port: " + ec.message());
    l.port = local.port();

    l.v6 = std::make_unique<tcp::acceptor>(io);
    l.v6->open(tcp::v6(), ec);
    if (ec == asio::error::address_family_not_supported) {
      l.v6.reset();
      return l;
    }
    if (!ec) l.v6->set_option(asio::ip::v6_only(true), ec);
    if (!ec) l.v6->bind(tcp::endpoint(asio::ip::address_v6::loopback(), l.port), ec);
    if (ec == boost::system::errc::address_not_available || ec == asio::error::address_family_not_supported) {
      l.v6.reset();  // no [::1] here, so nobody can listen there
      return l;
    }
    if (!ec) l.v6->listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) {
      last = ec;
      continue;
    }
    if (ec) return Error("Failed to start auth server: " + ec.message());
    return l;
  }
  return Error("Failed to start auth server: " + last.message());
}

void close_quietly(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// Closing with unread request bytes would reset the connection and could take the reply away
// from the browser: the rest is read and dropped first, until the browser closes (it was told to)
// or for one second at most.
void linger_and_close(asio::io_context& io, tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::array<char, 4096> sink;
  bool ended = false;
  std::function<void()> next = [&] {
    s.async_read_some(asio::buffer(sink), [&](const error_code& e, std::size_t) {
      if (e) {
        ended = true;
        io.stop();
        return;
      }
      next();
    });
  };
  next();
  while (!ended && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_until(until);
  }
  close_quietly(s);
  io.restart();
  io.poll();  // the aborted read completes here, while `next` and `sink` still exist
}

// The first line of a request (without its line end) when it has arrived whole.
std::optional<std::string> request_line(std::string_view bytes) {
  const auto nl = bytes.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string line = lossy_utf8(bytes.substr(0, nl));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A GET of the callback path (with any query).
bool is_callback_request(std::string_view line) {
  const auto method = nth_piece(line, 1);
  const auto target = nth_piece(line, 2);
  if (!method || *method != "GET" || !target) return false;
  return target->substr(0, target->find('?')) == kCallbackPath;
}

// Every connection to the listeners until one brings a whole request line that is a GET of the
// callback path: each reads on its own, within its own bound, and anything else is answered 404
// and closed, so that neither another program nor a silent connection takes the sign-in. At most
// kHeldConnections are open at once.
class CallbackListener {
 public:
  struct Conn {
    Conn(asio::io_context& io, tcp::socket s) : sock(std::move(s)), timer(io) {}
    tcp::socket sock;
    asio::steady_timer timer;
    std::array<char, kRequestBytes> buf{};
    std::size_t got = 0;
    bool closed = false;
  };

  CallbackListener(asio::io_context& io, Listeners& l, std::chrono::milliseconds request_bound)
      : io_(io), l_(l), bound_(request_bound), retry4_(io), retry6_(io) {}

  void start() {
    accept(*l_.v4);
    if (l_.v6) accept(*l_.v6);
  }
  const bool& finished() const { return finished_; }
  const error_code& accept_error() const { return accept_error_; }
  // The connection that brought the callback request, and what it sent.
  std::shared_ptr<Conn> counted() const { return counted_; }

  // Closes the listeners and every other connection, and runs their handlers out.
  void close_all() {
    finished_ = true;
    error_code ignored;
    l_.v4->close(ignored);
    if (l_.v6) l_.v6->close(ignored);
    retry4_.cancel();
    retry6_.cancel();
    for (auto& c : conns_)
      if (c != counted_) close(*c);
    io_.restart();
    io_.run();
    conns_.clear();
  }

 private:
  void accept(tcp::acceptor& a) {
    a.async_accept([this, &a](const error_code& ec, tcp::socket s) {
      if (finished_ || ec == asio::error::operation_aborted) return;
      if (ec && transient_accept_error(ec)) {
        auto& retry = &a == l_.v4.get() ? retry4_ : retry6_;
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this, &a](const error_code& e) {
          if (!e && !finished_) accept(a);
        });
        return;
      }
      if (ec) {
        accept_error_ = ec;
        finished_ = true;
        io_.stop();
        return;
      }
      std::erase_if(conns_, [](const std::shared_ptr<Conn>& done) { return done->closed; });
      if (conns_.size() >= kHeldConnections) {
        close(*conns_.front());
        conns_.erase(conns_.begin());
      }
      auto c = std::make_shared<Conn>(io_, std::move(s));
      conns_.push_back(c);
      c->timer.expires_after(bound_);
      c->timer.async_wait([this, c](const error_code& e) {
        if (!e && c != counted_) close(*c);
      });
      read(c);
      accept(a);
    });
  }

  void read(const std::shared_ptr<Conn>& c) {
    c->sock.async_read_some(asio::buffer(c->buf.data() + c->got, c->buf.size() - c->got),
                            [this, c](const error_code& ec, std::size_t n) {
                              if (c->closed || finished_) return;
                              c->got += n;
                              const std::string_view bytes(c->buf.data(), c->got);
                              if (auto line = request_line(bytes)) {
                                if (is_callback_request(*line)) {
                                  finished_ = true;
                                  counted_ = c;
                                  c->timer.cancel();
                                  io_.stop();
                                  return;
                                }
                                return not_found(c);
                              }
                              // No line end within the bound of a request, or none to come.
                              if (c->got == c->buf.size() || (ec && c->got > 0)) return not_found(c);
                              if (ec) return close(*c);
                              read(c);
                            });
  }

  // 404, then the rest of the request read and dropped until the peer closes (closing with unread
  // bytes would reset the connection and could take the answer away) or the bound ends.
  void not_found(const std::shared_ptr<Conn>& c) {
    asio::async_write(c->sock, asio::buffer(kNotFound), [this, c](const error_code& ec, std::size_t) {
      if (c->closed) return;
      if (ec) return close(*c);
      error_code ignored;
      c->sock.shutdown(tcp::socket::shutdown_send, ignored);
      drain(c);
    });
  }

  void drain(const std::shared_ptr<Conn>& c) {
    c->sock.async_read_some(asio::buffer(c->buf), [this, c](const error_code& ec, std::size_t) {
      if (c->closed) return;
      if (ec) return close(*c);
      drain(c);
    });
  }

  static void close(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    c.timer.cancel();
    close_quietly(c.sock);
  }

  asio::io_context& io_;
  Listeners& l_;
  std::chrono::milliseconds bound_;
  asio::steady_timer retry4_, retry6_;
  bool finished_ = false;
  error_code accept_error_;
  std::shared_ptr<Conn> counted_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace

std::string_view auth_success_page() {
  return kPage;
}

std::string auth_success_reply() {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  r += std::to_string(kPage.size());
  r += "\r\nConnection: close\r\n\r\n";
  r += kPage;
  return r;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(form_decode(name), form_decode(value));
    }
    start = amp + 1;
  }
  return out;
}

Result<AuthCallback> parse_auth_callback(std::string_view request) {
  if (request.empty()) return Error("Empty HTTP request");
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.size() < request.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto path = nth_piece(line, 2);
  if (!path) return Error("No path in request");
  auto query = callback_query(*path);
  if (!query) return std::move(query).error();
  AuthCallback cb;
  for (auto& [k, v] : parse_form_urlencoded(*query)) {
    if (k == "token")
      cb.token = std::move(v);
    else if (k == "name")
      cb.name = std::move(v);
    else if (k == "email")
      cb.email = std::move(v);
    else if (k == "image")
      cb.image = std::move(v);
  }
  // A token that could not travel in a request header is no token.
  if (cb.token.empty() || !is_header_safe_token(cb.token))
    return Error("Authentication failed: no token received from server");
  return cb;
}

std::string sign_in_address(std::string_view api_base, unsigned short port) {
  const std::string callback = "http://localhost:" + std::to_string(port) + std::string(kCallbackPath);
  std::string redirect;
  for (char c : callback) {
    if (c == ':')
      redirect += "%3A";
    else if (c == '/')
      redirect += "%2F";
    else
      redirect += c;
  }
  return std::string(api_base) + "/auth/desktop?redirect=" + redirect;
}

void cancel_desktop_auth() {
  desktop_auth_cancels.fetch_add(1, std::memory_order_relaxed);
  desktop_auth_cancel.store(true, std::memory_order_relaxed);
}

Result<json> start_desktop_auth(const AccountEnv& env) {
  const std::uint64_t seen = desktop_auth_cancels.load(std::memory_order_relaxed);
  desktop_auth_cancel.store(false, std::memory_order_relaxed);
  auto cancelled = [&] {
    return desktop_auth_cancel.load(std::memory_order_relaxed) ||
           desktop_auth_cancels.load(std::memory_order_relaxed) != seen;
  };

  asio::io_context io;  // first in, last out: the sockets below belong to it
  auto listeners = open_listeners(io, env.auth_port);
  if (!listeners) return std::move(listeners).error();
  auto& l = *listeners;
  const std::string address = sign_in_address(env.api_base, l.port);
  if (env.emit) env.emit("desktop_auth_url", json(address));
  if (!env.open_url) return Error("Failed to open browser: no opener is available");
  if (auto st = env.open_url(address); !st) return Error("Failed to open browser: " + st.error().text());

  // Until `done`, the cancel flag, or the 120 s; the flag is read now and after every tick.
  const auto deadline = std::chrono::steady_clock::now() + env.timings.auth_wait;
  auto wait = [&](const bool& done) -> std::optional<Error> {
    for (;;) {
      if (done) return std::nullopt;
      if (cancelled()) return Error("cancelled");
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Error("Login timed out. Please try again.");
      io.restart();
      io.run_for(std::min<std::chrono::steady_clock::duration>(env.timings.auth_poll, deadline - now));
    }
  };

  CallbackListener listener(io, l, env.timings.auth_request);
  listener.start();
  const bool& done = listener.finished();
  if (auto e = wait(done)) {
    listener.close_all();
    return *e;
  }
  listener.close_all();  // one sign-in only
  if (listener.accept_error()) return Error("Auth flow error: " + listener.accept_error().message());

  const auto peer = listener.counted();
  auto cb = parse_auth_callback(lossy_utf8(std::string_view(peer->buf.data(), peer->got)));
  if (!cb) {
    close_quietly(peer->sock);
    return std::move(cb).error();
  }
  const std::string reply = auth_success_reply();
  error_code ignored;
  asio::write(peer->sock, asio::buffer(reply), ignored);  // a browser gone by now changes nothing
  linger_and_close(io, peer->sock);

  auto saved = store::update_settings(env.settings_path(), [&](store::AppSettings& s) {
    s.desktop_token = cb->token;
    s.user_name = cb->name.empty() ? cb->email : cb->name;
    s.user_phone = cb->email;
    s.user_image = cb->image.empty() ? std::nullopt : std::optional<std::string>(cb->image);
  });
  if (!saved) return Error(saved.error().text());
  return json{{"email", cb->email}, {"image", cb->image}, {"name", cb->name}};
}

}  // namespace qm::shell
