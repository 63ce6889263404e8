// Cost of the audio path: the polling task's conversion of a 100 ms block to 16 kHz PCM, and the
// capture callback's work per 10 ms block. Counters: ns per block and times faster than real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "audio/downmix.h"
#include "audio/recorder.h"
#include "audio/resample.h"
#include "common/log.h"
#include "platform/fake/fake_audio_host.h"

#ifdef QM_HAVE_SOXR
#include <soxr.h>
#endif

using namespace qm;
using namespace qm::audio;
using platform::SampleFormat;

namespace {

std::vector<float> sine(std::size_t n, double rate, double hz = 440.0, float amp = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * static_cast<float>(std::sin(2.0 * M_PI * hz * double(i) / rate));
  return v;
}

// Wall time of the timed loop, for the counters.
struct LoopClock {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double ns() const { return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count(); }
};

// ns per block and times faster than real time.
void set_counters(benchmark::State& state, const LoopClock& clock, double block_seconds) {
  const double ns = clock.ns();
  const double n = static_cast<double>(state.iterations());
  state.counters["ns_per_block"] = n > 0 ? ns / n : 0.0;
  state.counters["x_realtime"] = ns > 0 ? n * block_seconds * 1e9 / ns : 0.0;
}

// resample_linear + f32_to_pcm16_le on one 100 ms block, as the polling task does every tick.
void BM_ResampleToPcm16(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto block = sine(rate / 10, rate);
  LoopClock clock;
  for (auto _ : state) {
    auto out = resample_linear(block, rate, kTargetRate);
    auto pcm = f32_to_pcm16_le(out);
    benchmark::DoNotOptimize(pcm.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, clock, 0.1);
}
BENCHMARK(BM_ResampleToPcm16)->Arg(44100)->Arg(48000);

#ifdef QM_HAVE_SOXR
// The same conversion with libsoxr (a streaming resampler with a proper low-pass filter, output
// straight to 16-bit), at its quick and its default (high) quality.
void BM_SoxrToPcm16(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto quality = static_cast<unsigned long>(state.range(1));
  const auto block = sine(rate / 10, rate);
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  soxr_t s = soxr_create(rate, kTargetRate, 1, &err, &io, &q, nullptr);
  if (!s || err) {
    state.SkipWithError("soxr_create failed");
    return;
  }
  std::vector<std::int16_t> out(kTargetRate / 10 + 64);
  LoopClock clock;
  for (auto _ : state) {
    std::size_t done = 0;
    soxr_process(s, block.data(), block.size(), nullptr, out.data(), out.size(), &done);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, clock, 0.1);
  soxr_delete(s);
  state.SetLabel(quality == SOXR_QQ ? "soxr quick" : "soxr high quality");
}
BENCHMARK(BM_SoxrToPcm16)
    ->Args({44100, SOXR_QQ})
    ->Args({48000, SOXR_QQ})
    ->Args({44100, SOXR_HQ})
    ->Args({48000, SOXR_HQ});
#endif

// The recorder's capture callback on 10 ms blocks (down-mix + append to the shared buffer),
// delivered through the in-memory host (whose own dispatch is included).
void BM_CaptureCallback(benchmark::State& state) {
  const auto format = static_cast<SampleFormat>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  const auto rate = static_cast<std::uint32_t>(state.range(2));
  log::get(log::kRecorder)->set_level(spdlog::level::off);
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  platform::InputConfig cfg;
  cfg.channels = channels;
  cfg.sample_rate = rate;
  cfg.format = format;
  auto dev = host->add_device("Bench", cfg);
  platform::set_audio_host(host);
  auto rec = AudioRecorder::create(std::nullopt);
  if (!rec.ok()) {
    state.SkipWithError("no recorder");
    return;
  }
  const std::size_t n = rate / 100 * channels;
  auto wave = sine(n, rate * channels);
  platform::fake::FakeBlock block;
  if (format == SampleFormat::I16) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(wave[i] * 32767.0f);
    block = platform::fake::FakeBlock::i16(v);
  } else if (format == SampleFormat::U16) {
    std::vector<std::uint16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>((wave[i] + 1.0f) * 32767.0f);
    block = platform::fake::FakeBlock::u16(v);
  } else {
    block = platform::fake::FakeBlock::f32(wave);
  }
  (void)(*rec)->start_recording();
  std::size_t blocks = 0;
  LoopClock clock;
  for (auto _ : state) {
    dev->deliver(block);
    if (++blocks == 2000) {  // 20 s of audio: start afresh, as the next recording does (capacity kept)
      state.PauseTiming();
      (void)(*rec)->stop_recording();
      (void)(*rec)->start_recording();
      blocks = 0;
      state.ResumeTiming();
    }
  }
  set_counters(state, clock, 0.01);
  (void)(*rec)->stop_recording();
  rec->reset();
  platform::set_audio_host(nullptr);
}
BENCHMARK(BM_CaptureCallback)
    ->ArgNames({"fmt", "ch", "rate"})
    ->Args({static_cast<int>(SampleFormat::I16), 2, 48000})
    ->Args({static_cast<int>(SampleFormat::F32), 2, 48000})
    ->Args({static_cast<int>(SampleFormat::U16), 2, 44100})
    ->Args({static_cast<int>(SampleFormat::F32), 1, 16000});

// The bare per-block work, without any host: mix-down of a 10 ms 48 kHz stereo block.
void BM_DownmixOnly(benchmark::State& state) {
  const std::size_t n = 960;
  std::vector<std::int16_t> in(n, 1234);
  std::vector<float> out(n / 2);
  LoopClock clock;
  for (auto _ : state) {
    downmix_into(std::span<const std::int16_t>(in), 2, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, clock, 0.01);
}
BENCHMARK(BM_DownmixOnly);

}  // namespace
