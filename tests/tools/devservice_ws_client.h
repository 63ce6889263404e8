// The program's WebSocket client driving whole sessions against the stand-in service, and synthetic
// speech.
#pragma once

#include <utility>
// (<utility> before Asio: coroutine support of Boost 1.74 with g++ 12)
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/ws_client.h"
#include "core/ws_protocol.h"
#include "devservice_fixture.h"
#include "fixtures/run_command.h"
#include "fixtures/test_dir.h"
#include "fixtures/word_error_rate.h"

namespace qm::test {

namespace ds_asio = boost::asio;

// One WebSocket connection of the program's client, on a strand of its own.
class Client {
 public:
  explicit Client(const DevService& svc) : strand_(core::runtime().make_strand()) {
    endpoint_.host = "localhost";
    endpoint_.port = std::to_string(svc.port());
    endpoint_.extra_ca_file = svc.ca_pem().string();
  }
  ~Client() {
    ds_asio::co_spawn(
        strand_,
        [this]() -> ds_asio::awaitable<void> {
          conn_.reset();
          co_return;
        },
        ds_asio::use_future)
        .get();
  }

  struct Answer {
    std::string first;   // the answer to the start message
    std::string second;  // the answer to the end message (none when the start was refused)
    std::chrono::milliseconds after_end{0};
  };

  // A session: the start message, then (after "ready") the audio in 100 ms frames and the end.
  // With `live`, one frame every 100 ms, as a microphone gives them.
  Answer session(const nlohmann::json& start, const std::string& pcm, bool live = false) {
    return ds_asio::co_spawn(strand_, run(start.dump(), pcm, live), ds_asio::use_future).get();
  }

 private:
  ds_asio::awaitable<Answer> run(std::string start, std::string pcm, bool live) {
    Answer a;
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
    if (!conn_) {
      auto c = co_await core::WsConnection::connect(endpoint_, std::chrono::seconds(10));
      if (!c) {
        a.first = "connect failed: " + c.error().message;
        co_return a;
      }
      conn_ = std::move(*c);
    }
    if (!co_await conn_->send_text(start)) co_return a;
    auto f = co_await conn_->read(deadline());
    a.first = f.data;
    if (nlohmann::json::parse(f.data, nullptr, false).value("type", "") != "ready") co_return a;
    for (std::size_t at = 0; at < pcm.size(); at += 3200) {
      const std::string piece = pcm.substr(at, 3200);
      std::vector<std::uint8_t> bytes(piece.begin(), piece.end());
      if (!co_await conn_->send_binary(bytes)) co_return a;
      if (live) {
        ds_asio::steady_timer t(co_await ds_asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(ds_asio::use_awaitable);
      }
    }
    const std::string end(core::kEndMessage);
    if (!co_await conn_->send_text(end)) co_return a;
    const auto sent = std::chrono::steady_clock::now();
    auto t = co_await conn_->read(deadline());
    a.after_end = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    a.second = t.data;
    co_return a;
  }

  ds_asio::strand<ds_asio::io_context::executor_type> strand_;
  core::WsEndpoint endpoint_;
  std::unique_ptr<core::WsConnection> conn_;
};

// espeak-ng's voice for the text, as 16 kHz mono 16-bit little-endian PCM with a short silence
// around it (no dither: the same bytes every run).
inline std::string speech(const testing::TestDir& dir, const std::string& text) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.raw";
  const bool ok =
      testing::sh("espeak-ng -v en-us -s 150 -w '" + wav.string() + "' '" + text + "' && sox -D '" + wav.string() +
                  "' -r 16000 -c 1 -b 16 -e signed-integer -L -t raw '" + raw.string() + "' pad 0.2 0.2");
  EXPECT_TRUE(ok) << "espeak-ng or sox failed";
  return testing::read_file(raw);
}

inline std::string silence(double seconds) {
  return std::string(static_cast<std::size_t>(seconds * 16000) * 2, '\0');
}

inline std::string text_of(const std::string& answer) {
  const nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  return j.is_object() && j.value("type", "") == "transcript" ? j.value("text", "") : "<" + answer + ">";
}

}  // namespace qm::test
