/*
 * Opens and drives one TLS WebSocket connection to the transcription service, and holds the
 * process-wide endpoint it connects to. connect builds or reuses a shared TLS context, then
 * resolves, connects over TCP, sets the expected peer name, and runs the TLS and WebSocket
 * handshakes. A DeadlineGuard and an optional ConnectAbort can both cancel any of these steps
 * through the same resolver and socket. read, write and ping each check cancelled_ first, and
 * after a cancel or a timed-out read the connection cannot be used again.
 */
#include "core/ws_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>

#include "build_config.h"
#include "common/log.h"
#include "common/tls_peer_name.h"

namespace qm::core {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------
WsEndpoint endpoint_from_api_base(std::string_view api_base, std::string_view extra_ca_file) {
  WsEndpoint e;
  e.extra_ca_file = std::string(extra_ca_file);
  constexpr std::string_view scheme = "https://";
  if (api_base.substr(0, scheme.size()) != scheme) return e;
  std::string_view rest = api_base.substr(scheme.size());
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (!rest.empty() && rest.front() == '[') {  // [v6]:port
    auto close = rest.find(']');
    if (close == std::string_view::npos) return e;
    e.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') e.port = std::string(rest.substr(1));
    return e;
  }
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    e.host = std::string(rest.substr(0, colon));
    if (colon + 1 < rest.size()) e.port = std::string(rest.substr(colon + 1));
  } else {
    e.host = std::string(rest);
  }
  return e;
}

namespace {
// Guards the endpoint against concurrent readers and the setter; ws_endpoint returns a copy, so a
// caller's snapshot does not change after a later set_ws_endpoint.
std::mutex g_endpoint_mu;
WsEndpoint& endpoint_storage() {
  static WsEndpoint e = endpoint_from_api_base(build::kApiBase, build::kExtraCaFile);
  return e;
}
}  // namespace

WsEndpoint ws_endpoint() {
  std::lock_guard l(g_endpoint_mu);
  return endpoint_storage();
}
void set_ws_endpoint(WsEndpoint e) {
  std::lock_guard l(g_endpoint_mu);
  endpoint_storage() = std::move(e);
}
std::string ws_url(const WsEndpoint& e) {
  return "wss://" + e.host + e.path;
}

// ---------------------------------------------------------------------------------------------
std::string WsFrame::notation() const {
  switch (kind) {
    case Kind::text:
      return "Text(\"" + log::esc(data, 200) + "\")";
    case Kind::binary:
      return "Binary(" + std::to_string(data.size()) + " bytes)";
    case Kind::close:
      return "Close(" + log::esc(detail, 200) + ")";
    case Kind::eof:
      return "EndOfStream";
    case Kind::timeout:
      return "Timeout";
    case Kind::cancelled:
      return "Cancelled";
    case Kind::error:
      break;
  }
  return "Error(" + log::esc(detail, 200) + ")";
}

// ---------------------------------------------------------------------------------------------
DeadlineGuard::DeadlineGuard(asio::any_io_executor ex, std::chrono::steady_clock::time_point at,
                             std::function<void()> on_fire)
    : st_(std::make_shared<State>()), timer_(ex) {
  st_->on_fire = std::move(on_fire);
  timer_.expires_at(at);
  // The handler owns a copy of st_, so the state it reads outlives the guard. active lets the
  // destructor disarm a handler that is already queued with a success code, which timer_.cancel()
  // can no longer turn into an error.
  timer_.async_wait([st = st_](const error_code& ec) {
    if (ec || !st->active) return;
    st->fired = true;
    if (st->on_fire) st->on_fire();
  });
}
DeadlineGuard::~DeadlineGuard() {
  st_->active = false;
  // Releases whatever on_fire captured now, rather than when the last handler copy of st_ goes
  // away.
  st_->on_fire = nullptr;
  timer_.cancel();
}
bool DeadlineGuard::fired() const {
  return st_->fired;
}

// ---------------------------------------------------------------------------------------------
namespace {

// An error of the TLS layer with OpenSSL's reason.
std::string tls_error_text(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    // For this category ec.value() is the OpenSSL error code; the call writes at most sizeof buf
    // bytes, including the terminating NUL.
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    return ec.message() + " (" + buf + ")";
  }
  return ec.message();
}

Result<std::shared_ptr<ssl::context>> build_tls_context(const WsEndpoint& e) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_default_verify_paths(ec);
  if (ec) return Error("Cannot load the system's trusted certificates", Error(tls_error_text(ec)));
  if (!e.extra_ca_file.empty()) {
    ctx->load_verify_file(e.extra_ca_file, ec);
    if (ec) return Error("Cannot load the extra trusted certificates", Error(tls_error_text(ec)));
  }
  if (!e.extra_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(e.extra_ca_pem), ec);
    if (ec) return Error("Cannot load the extra trusted certificates", Error(tls_error_text(ec)));
  }
  // With verify_peer the handshake fails when the chain does not verify against the loaded roots.
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  return ctx;
}

// Loading the system roots costs tens of milliseconds, so connections with the same trust
// inputs share one context (an SSL_CTX may back many SSL objects on any thread).
Result<std::shared_ptr<ssl::context>> make_tls_context(const WsEndpoint& e) {
  static std::mutex mu;
  static std::string cached_file, cached_pem;
  static std::shared_ptr<ssl::context> cached;
  std::lock_guard l(mu);
  // Only one entry is cached: a request with other trust inputs builds a new context and replaces
  // it. Connections that still hold the old context keep it through their shared_ptr.
  if (cached && cached_file == e.extra_ca_file && cached_pem == e.extra_ca_pem) return cached;
  auto ctx = build_tls_context(e);
  if (!ctx) return ctx;
  cached = ctx.value();
  cached_file = e.extra_ca_file;
  cached_pem = e.extra_ca_pem;
  return ctx;
}

// The chain check also checks the name, by the program's one rule for it; a DNS name is also
// sent as the server name.
Status expect_peer_name(SSL* ssl, const std::string& host) {
  // SNI is sent only for a DNS name; an address-literal host skips it but is still passed to the
  // peer-name check below.
  if (!is_address_literal(host) && !SSL_set_tlsext_host_name(ssl, host.c_str()))
    return Error("TLS setup failed: cannot set the server name");
  if (const char* failed = qm::expect_peer_name(SSL_get0_param(ssl), host))
    return Error(std::string("TLS setup failed: ") + failed);
  return {};
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<ssl::context> tls, asio::any_io_executor ex)
    : tls_(std::move(tls)), ws_(ex, *tls_) {}

WsConnection::~WsConnection() {
  // Dropped without a closing handshake.
  error_code ec;
  // Closing the socket directly skips the WebSocket and TLS closing handshakes; errors are ignored
  // because the object is going away.
  beast::get_lowest_layer(ws_).close(ec);
}

void WsConnection::cancel() {
  cancelled_ = true;
  error_code ec;
  // The cancel completes pending operations with operation_aborted; the close then makes any
  // operation started afterwards fail at once instead of waiting.
  beast::get_lowest_layer(ws_).cancel(ec);
  beast::get_lowest_layer(ws_).close(ec);
}

asio::awaitable<Result<std::unique_ptr<WsConnection>>> WsConnection::connect(WsEndpoint e,
                                                                             std::chrono::milliseconds limit,
                                                                             std::shared_ptr<ConnectAbort> abort) {
  auto ex = co_await asio::this_coro::executor;
  if (e.host.empty()) co_return Error("No service host configured");
  auto tls = make_tls_context(e);
  if (!tls) co_return std::move(tls).error();
  std::unique_ptr<WsConnection> conn(new WsConnection(tls.value(), ex));
  auto& sock = beast::get_lowest_layer(conn->ws_);
  tcp::resolver resolver(ex);

  // On timeout both the resolver and the connection are cancelled, so whichever step is being
  // awaited completes early; the checks after each co_await then report the timeout rather than
  // that step's error.
  DeadlineGuard guard(ex, std::chrono::steady_clock::now() + limit, [&] {
    resolver.cancel();
    conn->cancel();
  });
  auto timed_out = [&]() -> Result<std::unique_ptr<WsConnection>> {
    return Error("connect timed out after " + std::to_string(limit.count()) + "ms");
  };
  struct AbortHook {
    ConnectAbort* a;
    ~AbortHook() {
      if (a) a->on_abort_ = nullptr;
    }
  } hook{abort.get()};
  if (abort) {
    if (abort->aborted()) co_return Error("connect aborted");
    abort->on_abort_ = [&] {
      resolver.cancel();
      conn->cancel();
    };
  }
  auto aborted = [&] { return abort && abort->aborted(); };

  error_code ec;
  // connect_address changes only where the socket goes; the TLS name check, SNI and the Host
  // header below still use e.host.
  const std::string& address = e.connect_address.empty() ? e.host : e.connect_address;
  auto endpoints = co_await resolver.async_resolve(address, e.port, asio::redirect_error(asio::use_awaitable, ec));
  // guard.fired is checked before ec, because a cancelled resolve completes with an error that
  // would otherwise be reported as a DNS failure.
  if (guard.fired()) co_return timed_out();
  if (aborted()) co_return Error("connect aborted");
  if (ec) co_return Error("DNS lookup failed: " + ec.message());

  co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (guard.fired()) co_return timed_out();
  if (aborted()) co_return Error("connect aborted");
  if (ec) co_return Error("TCP connect failed: " + ec.message());
  // A failure to set TCP_NODELAY only sets ec, which the next awaited step overwrites, so it does
  // not fail the connect.
  sock.set_option(tcp::no_delay(true), ec);

  auto& tls_stream = conn->ws_.next_layer();
  // The name must be on the SSL object before async_handshake, which sends the server name and
  // checks the certificate against it.
  if (auto st = expect_peer_name(tls_stream.native_handle(), e.host); !st) co_return st.error();
  co_await tls_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (guard.fired()) co_return timed_out();
  if (aborted()) co_return Error("connect aborted");
  if (ec) co_return Error("TLS handshake failed: " + tls_error_text(ec));

  // A message larger than max_message_bytes makes the read return an error frame;
  // auto_fragment(false) keeps each write as a single frame.
  conn->ws_.read_message_max(e.max_message_bytes);
  conn->ws_.auto_fragment(false);
  std::string host_header = e.host;
  // Port 443 is left implied; for host "h" and port "8443" the header is "h:8443".
  if (e.port != "443") host_header += ":" + e.port;
  co_await conn->ws_.async_handshake(host_header, e.path, asio::redirect_error(asio::use_awaitable, ec));
  if (guard.fired()) co_return timed_out();
  if (aborted()) co_return Error("connect aborted");
  if (ec) co_return Error("WebSocket handshake failed: " + ec.message());
  co_return std::move(conn);
}

asio::awaitable<Status> WsConnection::write(asio::const_buffer data, bool text) {
  if (cancelled_) co_return Error("connection cancelled");
  error_code ec;
  ws_.text(text);
  co_await ws_.async_write(data, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(tls_error_text(ec));
  co_return Status{};
}

asio::awaitable<Status> WsConnection::ping(std::chrono::milliseconds limit) {
  if (cancelled_) co_return Error("connection cancelled");
  auto ex = co_await asio::this_coro::executor;
  // On timeout the whole connection is cancelled, not only the ping, so a slow ping leaves the
  // connection unusable.
  DeadlineGuard guard(ex, std::chrono::steady_clock::now() + limit, [this] { cancel(); });
  error_code ec;
  co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
  if (guard.fired()) co_return Error("ping timed out after " + std::to_string(limit.count()) + "ms");
  if (ec) co_return Error(tls_error_text(ec));
  co_return Status{};
}

asio::awaitable<WsFrame> WsConnection::read(std::chrono::steady_clock::time_point deadline,
                                            std::function<void()> on_control) {
  WsFrame f;
  if (cancelled_) {
    f.kind = WsFrame::Kind::cancelled;
    co_return f;
  }
  auto ex = co_await asio::this_coro::executor;
  // The socket is closed, not only cancelled: a read between two of its socket operations (answering
  // a ping, say) would start its next one after a cancel and wait on past the deadline.
  DeadlineGuard guard(ex, deadline, [this] { cancel(); });
  // Installed only for this read and removed right after it; close frames do not reach on_control,
  // only pings and pongs do.
  ws_.control_callback([cb = std::move(on_control)](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close && cb) cb();
  });
  // Without the clear, the previous message's bytes would stay at the front of the buffer.
  buffer_.clear();
  error_code ec;
  co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
  ws_.control_callback();
  // A timeout takes precedence over every other outcome, because the cancel it caused also leaves
  // ec set.
  if (guard.fired()) {
    f.kind = WsFrame::Kind::timeout;
    cancelled_ = true;  // the stream is in an unknown state after an aborted read
    co_return f;
  }
  if (cancelled_) {
    f.kind = WsFrame::Kind::cancelled;
    co_return f;
  }
  // For example, a close with code 1000 and reason "bye" gives the detail 1000 "bye".
  if (ec == websocket::error::closed) {
    f.kind = WsFrame::Kind::close;
    const auto& r = ws_.reason();
    f.detail = std::to_string(r.code) + " \"" + std::string(r.reason.data(), r.reason.size()) + "\"";
    co_return f;
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream) {
    f.kind = WsFrame::Kind::eof;
    co_return f;
  }
  if (ec) {
    f.kind = WsFrame::Kind::error;
    f.detail = tls_error_text(ec);
    co_return f;
  }
  f.kind = ws_.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary;
  f.data = beast::buffers_to_string(buffer_.data());
  co_return f;
}

}  // namespace qm::core
