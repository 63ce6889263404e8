// Against an instantly answering local service: hotkey to capture running, stop-to-typed-text time
// of a dictation, the memory a minute of recording holds, and the heap after 100 dictations against
// the heap after the first. Each runs 3 rounds, reported with min, median and max.
//
// Stop -> text is split into the engine's fixed waits (the polling tick that must see the stop,
// the pair poll of the pipeline; the typing pauses of the clipboard input are not run here: the
// text input is a recorder) and the rest, our own overhead: run once with the production waits
// and once with 1 ms ticks.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "common/log.h"
#include "core/app.h"
#include "core/background_init.h"
#include "core/engine.h"
#include "core/engine_timings.h"
#include "core/ws_client.h"
#include "fixtures/ws_test_service.h"
#include "platform/audio_host.h"
#include "platform/env.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_audio_host.h"
#include "platform/fake/fake_env.h"

namespace {

using namespace std::chrono_literals;
using namespace qm;
using Clock = std::chrono::steady_clock;

struct Rig {
  testing::WsTestService service;
  std::shared_ptr<platform::fake::FakeAudioHost> host = std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeInputDevice> mic;
  std::shared_ptr<platform::fake::FakeAppHandle> handle = std::make_shared<platform::fake::FakeAppHandle>();
  std::unique_ptr<core::QuillmoranApp> app;
  std::shared_ptr<core::EngineShared> engine;
  std::filesystem::path dir;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t typed = 0;
  Clock::time_point typed_at;

  explicit Rig(std::uint32_t rate) {
    mic = host->add_device("Bench Mic", platform::InputConfig{1, rate, platform::SampleFormat::F32});
    platform::set_audio_host(host);
    char tmpl[] = "/tmp/qm-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    platform::set_data_dirs(std::make_shared<platform::fake::FakeDirs>(dir, dir));
    core::set_ws_endpoint(service.endpoint());
    app = std::move(core::QuillmoranApp::create([this](std::string_view) -> Status {
                      std::lock_guard l(mu);
                      ++typed;
                      typed_at = Clock::now();
                      cv.notify_all();
                      return {};
                    }).value());
    engine = app->engine();
    core::background_init(engine, handle, std::nullopt);
    while (!engine->ws_standby.has_value_blocking()) std::this_thread::sleep_for(1ms);
  }
  ~Rig() {
    engine->keepalive_quit = true;
    std::this_thread::sleep_for(core::timings().ping_interval + 50ms);
    app.reset();
    engine.reset();
    platform::set_audio_host(nullptr);
    platform::set_data_dirs(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void hotkey() { (void)app->handle_hotkey(handle); }
  void wait_idle() {
    while (app->current_state() != core::DictationState::idle || engine->recording_active.load())
      std::this_thread::sleep_for(1ms);
  }
};

// The statistics every figure reports over its rounds.
void rounds(benchmark::internal::Benchmark* b) {
  b->Repetitions(3)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

void quiet() {
  log::get(log::kApp)->set_level(spdlog::level::warn);
  log::get(log::kStateMachine)->set_level(spdlog::level::warn);
  log::get(log::kRecorder)->set_level(spdlog::level::warn);
}

// The engine's waits with a short keep-alive ping and, where given, a shorter polling tick and
// pair poll.
core::EngineTimings bench_timings(std::optional<std::chrono::milliseconds> tick = std::nullopt) {
  core::EngineTimings t;
  t.ping_interval = 200ms;
  if (tick) {
    t.poll_interval = *tick;
    t.session_poll = *tick;
  }
  return t;
}

void run_stop_to_text(benchmark::State& state, const core::EngineTimings& t) {
  quiet();
  core::set_timings(t);
  Rig rig(16000);
  std::vector<float> block(1600, 0.1f);
  // The release falls at a random point of the polling period, as a user's does.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> phase(0, static_cast<int>(std::max<long>(1, t.poll_interval.count() * 1000)) - 1);
  for (auto _ : state) {
    rig.hotkey();
    for (int i = 0; i < 10; ++i) rig.mic->deliver(platform::fake::FakeBlock::f32(block));
    std::this_thread::sleep_for(20ms + std::chrono::microseconds(phase(rng)));
    std::size_t before;
    {
      std::lock_guard l(rig.mu);
      before = rig.typed;
    }
    const auto t0 = Clock::now();
    rig.hotkey();
    std::unique_lock l(rig.mu);
    rig.cv.wait(l, [&] { return rig.typed > before; });
    state.SetIterationTime(std::chrono::duration<double>(rig.typed_at - t0).count());
    l.unlock();
    rig.wait_idle();
  }
  state.counters["poll_tick_ms"] = static_cast<double>(t.poll_interval.count());
  state.counters["pair_poll_ms"] = static_cast<double>(t.session_poll.count());
  state.counters["typing_sleeps_ms"] = 200;  // of the clipboard input, not run here
}

void BM_StopToText_ProductionWaits(benchmark::State& state) {
  run_stop_to_text(state, bench_timings());
}
BENCHMARK(BM_StopToText_ProductionWaits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Apply(rounds);

void BM_StopToText_OneMsTicks(benchmark::State& state) {
  run_stop_to_text(state, bench_timings(1ms));
}
BENCHMARK(BM_StopToText_OneMsTicks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Apply(rounds);

// Hotkey action to the capture stream running on the (in-memory) microphone.
void BM_HotkeyToCapture(benchmark::State& state) {
  quiet();
  core::set_timings(bench_timings(1ms));
  Rig rig(16000);
  std::vector<float> block(1600, 0.1f);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.hotkey();
    while (rig.mic->running_streams() == 0) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    for (int i = 0; i < 5; ++i) rig.mic->deliver(platform::fake::FakeBlock::f32(block));
    std::this_thread::sleep_for(10ms);
    rig.hotkey();
    rig.wait_idle();
  }
}
BENCHMARK(BM_HotkeyToCapture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Apply(rounds);

double heap_bytes() {
  malloc_trim(0);
  const auto m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);  // arena and mmapped blocks
}

// The heap after 100 dictations against the heap after the first (1 s of audio each).
void BM_HeapAfter100Dictations(benchmark::State& state) {
  quiet();
  core::set_timings(bench_timings(1ms));
  Rig rig(16000);
  std::vector<float> block(1600, 0.1f);
  auto dictation = [&] {
    std::size_t before;
    {
      std::lock_guard l(rig.mu);
      before = rig.typed;
    }
    rig.hotkey();
    for (int i = 0; i < 10; ++i) rig.mic->deliver(platform::fake::FakeBlock::f32(block));
    std::this_thread::sleep_for(5ms);
    rig.hotkey();
    std::unique_lock l(rig.mu);
    rig.cv.wait(l, [&] { return rig.typed > before; });
    l.unlock();
    rig.wait_idle();
    // The fakes and the service keep what they were given; only the engine's heap is measured.
    rig.handle->clear();
    rig.service.clear_frames();
  };
  for (auto _ : state) {
    dictation();
    const double first = heap_bytes();
    for (int i = 1; i < 100; ++i) dictation();
    const double hundredth = heap_bytes();
    state.counters["heap_after_1st_bytes"] = first;
    state.counters["heap_after_100th_bytes"] = hundredth;
    state.counters["growth_bytes"] = hundredth - first;
  }
}
BENCHMARK(BM_HeapAfter100Dictations)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(rounds);

// Heap held after one minute of 48 kHz mono capture while streaming (paced at 10x real time).
void BM_MemoryPerMinute48k(benchmark::State& state) {
  quiet();
  core::EngineTimings t;
  t.ping_interval = 200ms;
  t.poll_interval = 10ms;
  core::set_timings(t);
  Rig rig(48000);
  std::vector<float> block(4800, 0.1f);  // 100 ms
  for (auto _ : state) {
    malloc_trim(0);
    const auto heap = [] {
      const auto m = mallinfo2();
      return static_cast<double>(m.uordblks + m.hblkhd);  // arena and mmapped blocks
    };
    const double before = heap();
    rig.hotkey();
    for (int i = 0; i < 600; ++i) {
      rig.mic->deliver(platform::fake::FakeBlock::f32(block));
      std::this_thread::sleep_for(10ms);
    }
    state.counters["heap_bytes_per_min"] = heap() - before;
    state.counters["sample_buffer_bytes"] = 600.0 * 4800 * sizeof(float);
    rig.hotkey();
    rig.wait_idle();
  }
}
BENCHMARK(BM_MemoryPerMinute48k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
