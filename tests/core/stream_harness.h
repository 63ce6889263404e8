// Drives stream tasks against the test service the way the hotkey action and the pipeline do.
#pragma once

#include <utility>
// (<utility> before Asio: coroutine support of Boost 1.74 with g++ 12)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "audio/resample.h"
#include "common/log.h"
#include "core/engine.h"
#include "core/engine_timings.h"
#include "core/runtime.h"
#include "core/ws_tasks.h"
#include "fixtures/eventually.h"
#include "fixtures/ws_test_service.h"
#include "platform/fake/fake_app_handle.h"

namespace qm::core::test {

using namespace std::chrono_literals;

template <class T>
T run_on_runtime(asio::awaitable<T> a) {
  return asio::co_spawn(runtime().make_strand(), std::move(a), asio::use_future).get();
}

using testing::eventually;

// Short waits for tests; the ready and transcript deadlines stay long unless a test shortens them.
inline EngineTimings fast_timings() {
  EngineTimings t;
  t.session_wait = 3000ms;
  t.session_poll = 10ms;
  t.poll_interval = 20ms;
  t.ping_interval = 300ms;
  t.busy_wait = 20ms;
  t.retry_wait = 100ms;
  t.connect_deadline = 3000ms;
  return t;
}

// Short waits and the engine's debug lines.
inline void use_fast_engine() {
  set_timings(fast_timings());
  log::get(log::kApp)->set_level(spdlog::level::debug);
}

// A stream test's setup: use_fast_engine and the test service's endpoint.
inline void use_test_service(const testing::WsTestService& service) {
  use_fast_engine();
  set_ws_endpoint(service.endpoint());
}

// Undoes use_fast_engine (and so use_test_service).
inline void restore_engine_defaults() {
  log::get(log::kApp)->set_level(spdlog::level::info);
  set_timings(EngineTimings{});
}

// The service takes the start message and never answers it.
inline void answer_start_silently(testing::WsTestService& service) {
  testing::ServiceScript sc;
  sc.on_start = testing::ServiceScript::OnStart::silent;
  service.set_script(sc);
}

// The engine's shared state on its own, with the application handle, driven the way the hotkey
// action and the pipeline drive it.
struct StreamDriver {
  std::shared_ptr<platform::fake::FakeAppHandle> handle = std::make_shared<platform::fake::FakeAppHandle>();
  std::shared_ptr<EngineShared> engine = std::make_shared<EngineShared>(TextInput{});

  // A new current dictation with its stream task, as the recording start does.
  std::shared_ptr<DictationSession> start(audio::SharedSampleBuffer samples, std::uint32_t rate,
                                          store::AppSettings settings = {}) {
    std::shared_ptr<DictationSession> s;
    {
      std::lock_guard l(engine->state_machine.mu);
      s = std::make_shared<DictationSession>(++engine->state_machine.generation);
      engine->state_machine.current = s;
      engine->recording_active = true;
    }
    s->settings = std::move(settings);
    s->samples = std::move(samples);
    s->sample_rate = rate;
    spawn_stream_task(engine, handle, s);
    return s;
  }

  // The pipeline's look for its own pair.
  std::optional<SessionPair> take_pair(std::uint64_t generation, std::chrono::milliseconds timeout = 5s) {
    auto& slot = engine->ws_session;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        auto g = slot.mu.lock_blocking();
        if (slot.value && slot.value->generation == generation) {
          auto p = std::move(*slot.value);
          slot.value.reset();
          return p;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  bool standby_filled() { return engine->ws_standby.has_value_blocking(); }
  bool done() { return !engine->recording_active.load(); }
  std::string status() { return engine->ws_status.text(); }
};

inline audio::SharedSampleBuffer buffer_with(std::vector<float> samples) {
  auto b = std::make_shared<audio::SampleBuffer>();
  b->samples = std::move(samples);
  return b;
}

inline std::vector<float> tone(std::size_t n, float scale = 0.5f, std::size_t offset = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(((i + offset) * 37) % 200) / 200.0f - 0.25f;
  return v;
}

inline std::string concat_binary(const std::vector<testing::ServiceFrame>& frames, int connection = 0) {
  std::string out;
  for (const auto& f : frames)
    if (f.kind == testing::ServiceFrame::Kind::binary && (connection == 0 || f.connection == connection)) out += f.data;
  return out;
}

inline std::string as_string(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

}  // namespace qm::core::test

namespace qm::core::test {
// A connection opened from a strand of the runtime, as the tasks do.
inline Result<Connection> connect_now(WsEndpoint e, std::chrono::milliseconds limit) {
  auto r = run_on_runtime([e, limit]() -> asio::awaitable<std::optional<Result<Connection>>> {
    WsEndpoint copy = e;
    auto c = co_await WsConnection::connect(std::move(copy), limit);
    co_return std::optional<Result<Connection>>(std::move(c));
  }());
  return std::move(*r);
}
}  // namespace qm::core::test
