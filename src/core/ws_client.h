// The transcription WebSocket client: wss:// over TLS (OpenSSL) with full chain and host-name
// verification, SNI, TLS 1.2 or later and a message size limit, driven by C++20 coroutines.
// A connection is used by one task at a time, on that task's strand.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm::core {

namespace asio = boost::asio;

// Where the transcription service listens: the host of API_BASE, port 443 unless API_BASE names one.
struct WsEndpoint {
  std::string host;
  std::string port = "443";
  std::string path = "/ws/transcribe";
  std::string extra_ca_file;  // PEM file trusted besides the system roots (test builds)
  std::string extra_ca_pem;   // PEM text trusted besides the system roots (tests)
  // Tests: the address connected to instead of the host's; the host still gives the name the
  // certificate must hold, the server name and the Host header.
  std::string connect_address;
  std::size_t max_message_bytes = 1 << 20;
};

// Parses "https://host[:port]" (no path); an unusable origin gives an endpoint with an empty host.
WsEndpoint endpoint_from_api_base(std::string_view api_base, std::string_view extra_ca_file = {});
// The process-wide endpoint: from the build-time API_BASE until a test replaces it.
WsEndpoint ws_endpoint();
void set_ws_endpoint(WsEndpoint e);
std::string ws_url(const WsEndpoint& e);  // "wss://" + host + path

// One incoming message, or why there is none.
struct WsFrame {
  enum class Kind { text, binary, close, eof, error, timeout, cancelled };
  Kind kind = Kind::error;
  std::string data;    // text or binary payload
  std::string detail;  // error text, or the close reason as "code reason"
  // The frame as shown in error texts: Text("..."), Binary(n bytes), Close(code "reason").
  std::string notation() const;
};

// Lets a coroutine on the strand of a connect under way end it at once.
class ConnectAbort {
 public:
  void abort() {
    aborted_ = true;
    if (on_abort_) on_abort_();
  }
  bool aborted() const { return aborted_; }

 private:
  friend class WsConnection;
  bool aborted_ = false;
  std::function<void()> on_abort_;
};

class WsConnection {
 public:
  using Stream = boost::beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>;

  // Resolve, TCP connect, TLS handshake and WebSocket handshake, all within `limit`.
  // Runs on the calling coroutine's executor, which must be a strand; so do all other calls.
  // `abort`, when given, ends it early from that strand ("connect aborted").
  static asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect(WsEndpoint endpoint,
                                                                        std::chrono::milliseconds limit,
                                                                        std::shared_ptr<ConnectAbort> abort = nullptr);
  ~WsConnection();

  // The data must outlive the returned awaitable (await it at once).
  asio::awaitable<Status> send_text(std::string_view text) {
    return write(asio::buffer(text.data(), text.size()), true);
  }
  asio::awaitable<Status> send_binary(const std::vector<std::uint8_t>& bytes) {
    return write(asio::buffer(bytes), false);
  }
  // A ping with an empty payload, written within `limit`; the pong is not awaited.
  asio::awaitable<Status> ping(std::chrono::milliseconds limit);
  // The next text, binary or close message before `deadline`. Pings and pongs are answered or
  // skipped; on_control is called for each.
  asio::awaitable<WsFrame> read(std::chrono::steady_clock::time_point deadline, std::function<void()> on_control = {});
  // Aborts the operation in progress (call on the connection's strand). The connection is
  // useless afterwards.
  void cancel();

 private:
  WsConnection(std::shared_ptr<asio::ssl::context> tls, asio::any_io_executor ex);
  asio::awaitable<Status> write(asio::const_buffer data, bool text);
  std::shared_ptr<asio::ssl::context> tls_;
  Stream ws_;
  boost::beast::flat_buffer buffer_;
  bool cancelled_ = false;
};

// A deadline on the calling strand: when it passes before the guard is gone, on_fire runs there.
class DeadlineGuard {
 public:
  DeadlineGuard(asio::any_io_executor ex, std::chrono::steady_clock::time_point at, std::function<void()> on_fire);
  ~DeadlineGuard();
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  bool fired() const;

 private:
  struct State {
    bool active = true;
    bool fired = false;
    std::function<void()> on_fire;
  };
  std::shared_ptr<State> st_;
  asio::steady_timer timer_;
};

}  // namespace qm::core
