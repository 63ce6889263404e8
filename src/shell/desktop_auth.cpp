#include "shell/desktop_auth.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>  // before Asio: coroutine support of Boost 1.74 with g++ 12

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

// The second piece of the line split at runs of white space (the line is valid UTF-8).
std::optional<std::string_view> second_piece(std::string_view line) {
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
    if (++piece == 2) return line.substr(start, i - start);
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
  return lossy_text(bytes);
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
  const auto path = second_piece(line);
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
  const std::string callback = "http://localhost:" + std::to_string(port) + "/callback";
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

  bool accepted = false;
  error_code accept_ec;
  std::optional<tcp::socket> peer;
  auto on_accept = [&](const error_code& ec, tcp::socket s) {
    if (accepted || ec == asio::error::operation_aborted) return;
    accepted = true;
    accept_ec = ec;
    if (!ec) peer.emplace(std::move(s));
    io.stop();
  };
  l.v4->async_accept(on_accept);
  if (l.v6) l.v6->async_accept(on_accept);
  if (auto e = wait(accepted)) return *e;
  error_code ignored;
  l.v4->close(ignored);  // one connection only
  if (l.v6) l.v6->close(ignored);
  if (accept_ec) return Error("Auth flow error: " + accept_ec.message());

  // One read of what the browser sent, bounded by what is left of the wait.
  std::array<char, 8192> buf{};
  bool read_done = false;
  error_code read_ec;
  std::size_t got = 0;
  peer->async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t n) {
    read_done = true;
    read_ec = ec;
    got = n;
    io.stop();
  });
  if (auto e = wait(read_done)) {
    close_quietly(*peer);
    return *e;
  }
  if (read_ec && read_ec != asio::error::eof) {
    close_quietly(*peer);
    return Error("Failed to read callback: " + read_ec.message());
  }
  auto cb = parse_auth_callback(lossy_text(std::string_view(buf.data(), got)));
  if (!cb) {
    close_quietly(*peer);
    return std::move(cb).error();
  }
  const std::string reply = auth_success_reply();
  asio::write(*peer, asio::buffer(reply), ignored);  // a browser gone by now changes nothing
  linger_and_close(io, *peer);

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
