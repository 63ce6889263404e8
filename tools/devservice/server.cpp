/*
 * Runs a TLS listener whose accept thread gives each connection its own thread. That thread reads
 * HTTP requests in a keep-alive loop and answers them through Handler::route. An upgrade on
 * /ws/transcribe instead switches the same TLS stream to a WebSocket driven by a WsSession.
 * WsSession borrows a decoder from the pool between a start and an end message and charges credits
 * at the end. The accept thread and the connection threads share open_fds_, threads_ and finished_
 * under mu_, which is what lets stop() wake and join every thread.
 */
#include "devservice/server.h"

#include <sys/socket.h>

#include <utility>
// (<utility> first: Boost 1.74 with g++ 12)
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "devservice/log.h"

namespace qm::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

// The io_context only constructs the acceptor and sockets, and all I/O here is blocking, so it is
// never run. io comes first because the acceptor is built from it and must be destroyed before it.
struct Server::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
};

namespace {

// Input limits: 64 KiB per HTTP body, 1 MiB per WebSocket message, and a cap on vocabulary or hot
// words taken from one client.
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kMessageLimit = 1 << 20;
constexpr std::size_t kMaxWords = 100;
constexpr const char* kNoCredits = "Insufficient credits";

// What a route produces; serve() turns it into the response, sets each extra header and logs `who`
// only when it is not empty.
struct Answer {
  http::status status = http::status::ok;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string who;  // for the log line: the user, never a token
};

Answer json_answer(http::status status, const json& body) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

Answer message(http::status status, const std::string& text) {
  return json_answer(status, json{{"message", text}});
}

// A '%' becomes one byte only when two hex digits follow; otherwise it is copied as is. With
// plus_is_space, "a+b%2Fc" gives "a b/c".
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keeps letters, digits and - . _ ~ and writes every other byte as upper-case %XX. For example, a
// space (0x20) gives digits[2] and digits[0], so "%20".
std::string percent_encode(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// Covers the characters that end an HTML text run or a double-quoted attribute, which is where the
// sign-in page puts these values.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The value of the first query pair with that key, decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  // Keys are compared after decoding, so "?re%64irect=x" matches "redirect". A pair without '='
  // yields an empty string, and later pairs with the same key are ignored.
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == key)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// An http:// address on 127.0.0.1, localhost or [::1], printable ASCII only, no user part and no
// fragment: where the browser sign-in may send a token.
bool is_loopback_redirect(const std::string& url) {
  // Control characters, spaces and non-ASCII are refused before any splitting, so none of the
  // later splits can be confused by them.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) return false;
  if (url.size() < 7) return false;
  std::string scheme = url.substr(0, 7);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http://" || url.find('#') != std::string::npos) return false;
  const std::string rest = url.substr(7);
  // The authority ends at the first '/' or '?'. An '@' (user part) or a backslash anywhere in it
  // is refused.
  const std::string authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string::npos || authority.find('\\') != std::string::npos) return false;
  std::string host, port;
  // A bracketed host keeps its brackets, so "[::1]:9000" gives host "[::1]" and port "9000";
  // anything after ']' other than ':' fails.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  if (authority.find(':') != std::string::npos || host == "[::1]") {
    if (port.empty() && host != "[::1]") return false;
    if (!port.empty()) {
      if (port.size() > 5) return false;
      for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      const int p = std::stoi(port);
      if (p < 1 || p > 65535) return false;
    }
  }
  return true;
}

// gmtime_r is the reentrant POSIX call, needed because several connection threads may format the
// time at once.
std::string utc_now_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Default stream formatting with six significant digits: 0.5 prints "0.5", while 1234567.0 prints
// "1.23457e+06".
std::string number_text(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

// The TLS files load and the port binds before the accept thread starts, so a throw from any of
// these steps leaves no thread running. Disabling SSLv2 through TLS 1.1 leaves TLS 1.2 and later.
Server::Server(ServerConfig config, const TlsFiles& tls, Accounts& accounts, DecoderPool* pool)
    : config_(std::move(config)), accounts_(accounts), pool_(pool), impl_(std::make_unique<Impl>()) {
  impl_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl_->tls.use_certificate_chain_file(tls.cert_pem.string());
  impl_->tls.use_private_key_file(tls.key_pem.string(), ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address(config_.bind_address), config_.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // With port 0 the system picks a free port; reading it back makes port() report the real one.
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  stop();
}

void Server::stop() {
  // Only the first call proceeds, so the destructor after an explicit stop() does nothing.
  if (stopping_.exchange(true)) return;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Shutting the listening socket down makes the blocked accept return, and accept_loop then sees
  // stopping_. Joining it before taking threads_ ensures no connection thread is added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::map<std::size_t, std::thread> threads;
  {
    std::lock_guard l(mu_);
    // Shutting each open socket down makes its blocked TLS read fail, so every serve() leaves its
    // loop.
    for (const auto& [id, fd] : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined outside the lock because each serve() locks mu_ on its way out; joining while holding
  // it would deadlock.
  for (auto& [id, t] : threads) t.join();
}

void Server::reap_locked() {
  // serve() pushes its id as its very last step, so each join here waits at most for that thread
  // to return.
  for (std::size_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
  finished_.clear();
}

void Server::accept_loop() {
  for (;;) {
    // The lambda's copy of the shared_ptr keeps the socket alive until serve() returns, although
    // serve() receives only a raw pointer.
    auto sock = std::make_shared<tcp::socket>(impl_->io);
    error_code ec;
    impl_->acceptor.accept(*sock, ec);
    // stopping_ is tested before the error so the failure caused by stop() ends the loop; other
    // accept failures are retried.
    if (stopping_) return;
    if (ec) continue;
    std::lock_guard l(mu_);
    reap_locked();
    const std::size_t id = next_id_++;
    // Recorded so stop() can shut this socket down from its own thread.
    open_fds_[id] = sock->native_handle();
    threads_[id] = std::thread([this, id, sock] { serve(id, sock.get()); });
  }
}

namespace {

// What one connection needs of the service.
struct Handler {
  const ServerConfig& config;
  Accounts& accounts;
  DecoderPool* pool;

  // Only a value starting with "Bearer " is looked up, with those 7 characters removed; anything
  // else counts as not signed in.
  std::optional<User> bearer_user(const http::request<http::string_body>& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return std::nullopt;
    const std::string v(it->value());
    if (v.rfind("Bearer ", 0) != 0) return std::nullopt;
    return accounts.user_of(v.substr(7));
  }

  Answer route(const http::request<http::string_body>& req) {
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    const auto method = req.method();
    // Parsing without exceptions: an invalid body becomes a discarded value, and text_of then
    // reports every field as missing.
    auto body_json = [&] { return json::parse(req.body(), nullptr, false); };
    auto text_of = [](const json& j, const char* k) -> std::optional<std::string> {
      if (!j.is_object()) return std::nullopt;
      auto it = j.find(k);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto only = [&](http::verb v) { return method == v; };

    if (path == "/api/auth/phone-number/send-otp") {
      if (!only(http::verb::post)) return message(http::status::method_not_allowed, "Method not allowed");
      const auto phone = text_of(body_json(), "phoneNumber");
      if (!phone || phone->empty() || phone->size() > 64)
        return message(http::status::bad_request, "phoneNumber is required");
      // The code is only written to the log; the response carries nothing but a status.
      const std::string code = accounts.issue_code(*phone);
      log_line("one-time code for " + *phone + ": " + code);
      Answer a = json_answer(http::status::ok, json{{"status", true}});
      a.who = *phone;
      return a;
    }
    if (path == "/api/auth/phone-number/verify") {
      if (!only(http::verb::post)) return message(http::status::method_not_allowed, "Method not allowed");
      const json b = body_json();
      const auto phone = text_of(b, "phoneNumber");
      const auto code = text_of(b, "code");
      if (!phone || !code || phone->empty())
        return message(http::status::bad_request, "phoneNumber and code are required");
      std::string error;
      // verify_code fills error and may replace this default status. On success the session token
      // goes back in the set-auth-token header, not in the body.
      int status = 401;
      auto v = accounts.verify_code(*phone, *code, error, status);
      if (!v) {
        Answer a = message(static_cast<http::status>(status), error);
        a.who = *phone;
        return a;
      }
      Answer a = json_answer(http::status::ok, json{{"status", true},
                                                    {"user",
                                                     {{"id", v->user.id},
                                                      {"name", v->user.name},
                                                      {"email", v->user.email},
                                                      {"phoneNumber", v->user.phone}}}});
      a.headers.emplace_back("set-auth-token", v->token);
      a.who = v->user.id;
      return a;
    }
    if (path == "/api/user/me" || path == "/api/credits" || path == "/api/vocabulary") {
      // The bearer check comes before the method check, so an unauthenticated request gets 401
      // whatever its method.
      const auto user = bearer_user(req);
      if (!user) return message(http::status::unauthorized, "Unauthorized");
      Answer a;
      const Credits c = accounts.credits(user->id);
      if (path == "/api/user/me") {
        if (!only(http::verb::get)) return message(http::status::method_not_allowed, "Method not allowed");
        a = json_answer(
            http::status::ok,
            json{{"user",
                  {{"id", user->id}, {"name", user->name}, {"email", user->email}, {"phoneNumber", user->phone}}},
                 {"plan", {{"id", "free"}, {"name", "Free"}}},
                 {"credits", {{"balance", c.balance}, {"monthlyQuota", c.monthly_quota}}}});
      } else if (path == "/api/credits") {
        if (!only(http::verb::get)) return message(http::status::method_not_allowed, "Method not allowed");
        a = json_answer(http::status::ok,
                        json{{"balance", c.balance}, {"monthlyQuota", c.monthly_quota}, {"usedThisMonth", c.used}});
      } else if (only(http::verb::get)) {
        a = json_answer(http::status::ok, json{{"words", accounts.words(user->id)}});
      } else if (only(http::verb::put)) {
        const json b = body_json();
        auto w = b.is_object() ? b.find("words") : b.end();
        // The body must be an object whose words field holds only strings; one bad element refuses
        // the whole list, and more than kMaxWords is refused too.
        if (!b.is_object() || w == b.end() || !w->is_array())
          return message(http::status::bad_request, "words must be a list of texts");
        std::vector<std::string> words;
        for (const auto& x : *w) {
          if (!x.is_string()) return message(http::status::bad_request, "words must be a list of texts");
          words.push_back(x.get<std::string>());
        }
        if (words.size() > kMaxWords)
          return message(http::status::bad_request, "at most " + std::to_string(kMaxWords) + " words");
        accounts.set_words(user->id, words);
        a = json_answer(http::status::ok, json{{"words", words}});
      } else {
        return message(http::status::method_not_allowed, "Method not allowed");
      }
      a.who = user->id;
      return a;
    }
    // Browser sign-in. It checks the redirect, signs in by email and answers with a 302 that
    // carries the token, name and email as query parameters.
    if (path == "/auth/desktop") {
      if (!only(http::verb::get)) return message(http::status::method_not_allowed, "Method not allowed");
      const auto redirect = query_value(target, "redirect");
      if (!redirect || !is_loopback_redirect(*redirect)) {
        Answer a;
        a.status = http::status::bad_request;
        a.content_type = "text/plain; charset=utf-8";
        a.body = "The redirect must be an http address on 127.0.0.1 or localhost.\n";
        return a;
      }
      // A missing email, or one longer than 128 characters, falls back to dev@localhost.
      std::string email = query_value(target, "email").value_or("");
      if (email.empty() || email.size() > 128) email = "dev@localhost";
      const auto v = accounts.sign_in_email(email);
      const std::string location = *redirect + (redirect->find('?') == std::string::npos ? "?" : "&") +
                                   "token=" + percent_encode(v.token) + "&name=" + percent_encode(v.user.name) +
                                   "&email=" + percent_encode(v.user.email);
      Answer a;
      a.status = http::status::found;
      a.content_type = "text/html; charset=utf-8";
      a.headers.emplace_back("Location", location);
      // no-store keeps the token-carrying redirect out of caches; the HTML body links to the same
      // address for clients that do not follow Location.
      a.headers.emplace_back("Cache-Control", "no-store");
      a.body =
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quillmoran sign-in</title></head><body>"
          "<p>Signed in as " +
          html_escape(v.user.email) + ". Back to <a href=\"" + html_escape(location) +
          "\">Quillmoran</a>.</p></body></html>";
      a.who = v.user.id;
      return a;
    }
    if (path == "/update/latest.json") {
      if (!only(http::verb::get)) return message(http::status::method_not_allowed, "Method not allowed");
      return json_answer(http::status::ok, json{{"version", config.version},
                                                {"notes", "Development build: served by the local stand-in service."},
                                                {"pub_date", utc_now_iso()},
                                                {"platforms", json::object()}});
    }
    return message(http::status::not_found, "Not found");
  }
};

// One transcription session on a WebSocket connection.
struct WsSession {
  explicit WsSession(Handler& handler) : h(handler) {}
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;
  Handler& h;
  // active is true from a successful start until end or release; bytes counts the binary audio
  // received in that span.
  bool active = false;
  std::string user_id, who, engine;
  std::unique_ptr<Decoder> decoder;
  std::uint64_t bytes = 0;

  ~WsSession() { release(); }
  // Gives the decoder back when there is a pool; the reset covers a null pool so no decoder
  // outlives the session.
  void release() {
    if (decoder && h.pool) h.pool->give_back(std::move(decoder));
    decoder.reset();
    active = false;
  }

  // The answer to a start message: {"type":"ready"} or the refusal.
  json start(const json& msg) {
    // A new start drops any session in progress without charging for it.
    release();
    bytes = 0;
    engine = msg.contains("engine") && msg["engine"].is_string() ? msg["engine"].get<std::string>() : "doubao";
    // A zero-second cost query tells whether the engine is known; without an engine field a
    // default name is used.
    if (!dictation_cost(engine, 0)) return refuse("Unknown engine: " + engine, "-");
    user_id = Accounts::kGuest;
    who = "guest";
    // Without a token the session runs as the guest account. A token that is not a string, lacks
    // "Bearer " or is unknown refuses the session instead of falling back to guest.
    if (auto t = msg.find("token"); t != msg.end()) {
      const std::string v = t->is_string() ? t->get<std::string>() : "";
      auto user = v.rfind("Bearer ", 0) == 0 ? h.accounts.user_of(v.substr(7)) : std::nullopt;
      if (!user) return refuse("Unauthorized", "unknown token");
      user_id = user->id;
      who = user->id;
    }
    // Only a positive balance may start; nothing is charged until end.
    if (h.accounts.credits(user_id).balance <= 0) return refuse(kNoCredits, who);
    std::vector<std::string> hotwords;
    if (auto w = msg.find("hotwords"); w != msg.end() && w->is_array())
      for (const auto& x : *w)
        if (x.is_string() && hotwords.size() < kMaxWords) hotwords.push_back(x.get<std::string>());
    // With a fixed transcript no decoder is taken; otherwise a null pool or a null from take()
    // refuses the session.
    if (!h.config.fixed_transcript) {
      decoder = h.pool ? h.pool->take() : nullptr;
      if (!decoder) return refuse("Recognition is not available", who);
      decoder->begin(hotwords);
    }
    active = true;
    return json{{"type", "ready"}};
  }

  json refuse(const std::string& text, const std::string& whom) {
    log_line("WS session refused (" + whom + ", engine " + engine + "): " + text);
    return json{{"type", "error"}, {"message", text}};
  }

  // Frames outside a session are dropped. Bytes are counted even without a decoder, so
  // fixed-transcript sessions are still charged.
  void audio(const std::string& pcm) {
    if (!active) return;
    bytes += pcm.size();
    if (decoder) decoder->feed(pcm);
  }

  json end() {
    if (!active) return json{{"type", "error"}, {"message", "No session in progress"}};
    // Audio is taken as 16-bit samples at 16 kHz: 64000 bytes give 32000 samples, which is 2.0
    // seconds. An odd final byte is dropped by the integer division.
    const double seconds = static_cast<double>(bytes / 2) / 16000.0;
    // An active session without a decoder exists only when start found a fixed transcript, so the
    // dereference has a value.
    const std::string text = decoder ? decoder->finish() : *h.config.fixed_transcript;
    release();
    // start already refused unknown engines, so the 0 fallback is not reached for a session that
    // got this far.
    const double cost = dictation_cost(engine, seconds).value_or(0);
    const double balance = h.accounts.charge(user_id, cost);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", seconds);
    log_line("WS session (" + who + ", engine " + engine + "): " + secs + " s of audio, " + number_text(cost) +
             " credits used, balance " + number_text(balance) + ", transcript " + json(text).dump());
    return json{{"type", "transcript"}, {"text", text}};
  }
};

}  // namespace

// Runs on the connection's own thread: a TLS handshake, then requests until an error, a response
// without keep-alive or a WebSocket session ends it. Any exception, such as a failed handshake,
// just falls through to the cleanup below.
void Server::serve(std::size_t id, void* raw_socket) {
  auto& sock = *static_cast<tcp::socket*>(raw_socket);
  Handler handler{config_, accounts_, pool_};
  try {
    // The WebSocket wraps the TLS stream over this socket, so an upgrade continues on the same
    // encrypted connection.
    websocket::stream<ssl::stream<tcp::socket&>> ws(sock, impl_->tls);
    auto& stream = ws.next_layer();
    stream.handshake(ssl::stream_base::server);
    // buf outlives each request because one read may already hold bytes of the next request.
    beast::flat_buffer buf;
    for (;;) {
      // A fresh parser is made for each request, since a parser holds exactly one message.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(16 * 1024);
      error_code ec;
      http::read(stream, buf, parser, ec);
      if (ec) break;
      auto req = parser.release();
      const std::string target(req.target());
      const std::string path = target.substr(0, target.find('?'));
      if (websocket::is_upgrade(req) && path == "/ws/transcribe") {
        ws.read_message_max(kMessageLimit);
        ws.accept(req);
        WsSession session(handler);
        for (;;) {
          beast::flat_buffer frame;
          ws.read(frame, ec);
          if (ec) break;
          const std::string data = beast::buffers_to_string(frame.data());
          // Binary frames carry audio; text frames carry JSON control messages.
          if (!ws.got_text()) {
            session.audio(data);
            continue;
          }
          const json msg = json::parse(data, nullptr, false);
          const std::string type =
              msg.is_object() && msg.contains("type") && msg["type"].is_string() ? msg["type"].get<std::string>() : "";
          json answer;
          if (type == "start") {
            answer = session.start(msg);
          } else if (type == "end") {
            answer = session.end();
          } else {
            answer = json{{"type", "error"}, {"message", "Unexpected message"}};
          }
          ws.text(true);
          ws.write(asio::buffer(answer.dump()), ec);
          if (ec) break;
        }
        // A session still active here never sent end, so it is not charged; its destructor gives
        // the decoder back.
        if (session.active) log_line("WS session (" + session.who + ") ended by the connection before its end message");
        break;
      }
      // An upgrade on any path other than /ws/transcribe gets a 404 here.
      Answer a = websocket::is_upgrade(req) ? message(http::status::not_found, "Not found") : handler.route(req);
      http::response<http::string_body> res{a.status, req.version()};
      res.set(http::field::server, "quillmoran-devservice");
      res.set(http::field::content_type, a.content_type);
      for (const auto& [k, v] : a.headers) res.set(k, v);
      res.body() = std::move(a.body);
      // The connection stays open only if the client asked for it; prepare_payload then sets
      // Content-Length.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      log_line("HTTP " + std::string(req.method_string()) + " " + path + " " + std::to_string(res.result_int()) +
               (a.who.empty() ? "" : " (" + a.who + ")"));
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) {
        stream.shutdown(ec);
        break;
      }
    }
  } catch (const std::exception&) {
  }
  {
    std::lock_guard l(mu_);
    // The descriptor is removed before the socket closes, so stop() never shuts down a number the
    // system may already have reused.
    open_fds_.erase(id);
  }
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  std::lock_guard l(mu_);
  // Pushed last, under the lock, so reap_locked joins this thread only when it has nothing left to
  // do but return.
  finished_.push_back(id);
}

}  // namespace qm::devservice
