/*
 * Checks the audio recorder and its helpers against a fake audio host installed through
 * PlatformRig, with blocks delivered by hand or from a feed thread. Pure helpers come first:
 * mixing interleaved I16, U16 and F32 samples down to mono floats, and block_rms levels. Then come
 * creation by name or default with its error and cause chain, and recording into the shared sample
 * buffer with its exact log lines. After that are the waveform sink that emits audio_data to the
 * recording window, the level monitor stream, and the mic-level thread driven by the global
 * mic_monitor_running flag.
 */
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "audio/downmix.h"
#include "audio/level_monitor.h"
#include "common/log.h"
#include "common/process_state.h"
#include "fixtures/eventually.h"
#include "fixtures/platform_rig.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_audio_host.h"

using namespace qm;
using namespace qm::audio;
using platform::InputConfig;
using platform::SampleFormat;
using platform::fake::FakeAppHandle;
using platform::fake::FakeAudioHost;
using platform::fake::FakeBlock;
using platform::fake::FakeInputDevice;
using namespace std::chrono_literals;

namespace {

InputConfig config(std::uint16_t ch, std::uint32_t rate, SampleFormat f) {
  InputConfig c;
  c.channels = ch;
  c.sample_rate = rate;
  c.format = f;
  return c;
}

// Keeps the lines tagged with the recorder's logger and cuts everything through the "] " after
// that tag, leaving only the message text.
std::vector<std::string> recorder_lines(const log::Capture& cap) {
  std::vector<std::string> out;
  for (auto& l : cap.lines()) {
    auto p = l.find("[quillmoran_lib::audio::recorder][");
    if (p != std::string::npos) out.push_back(l.substr(l.find("] ", p) + 2));
  }
  return out;
}

std::vector<float> buffer_of(const AudioRecorder& r) {
  auto b = r.sample_buffer();
  std::lock_guard lock(b->mu);
  return b->samples;
}

class RecorderTest : public ::testing::Test {
 protected:
  // On failure it records a non-fatal failure and returns nullptr, so callers must ASSERT on the
  // pointer before using it.
  std::unique_ptr<AudioRecorder> make(const std::optional<std::string>& name = std::nullopt) {
    auto r = AudioRecorder::create(name);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(*r) : nullptr;
  }

  qm::testing::PlatformRig rig;
  // Initialised from rig, which is declared first and so is constructed first.
  std::shared_ptr<FakeAudioHost> host = rig.audio_host;
};

}  // namespace

// ---- mix-down and level ----

TEST(Downmix, Table) {
  // I16 divides by 32768, so 32767 becomes 0.999969482421875 and -32768 becomes -1. Frames are
  // averaged: (32767, 32767) stays 0.99997 and (-32768, 0) gives -0.5.
  EXPECT_EQ(downmix<std::int16_t>(std::vector<std::int16_t>{32767, 32767, -32768, 0}, 2),
            (std::vector<float>{0.999969482421875f, -0.5f}));
  // U16 is centred at 32768: 32768 maps to 0, 0 to -1, and 65535 to 0.99997.
  EXPECT_EQ(downmix<std::uint16_t>(std::vector<std::uint16_t>{32768, 0, 65535}, 1),
            (std::vector<float>{0.0f, -1.0f, 0.999969482421875f}));
  EXPECT_EQ(downmix<std::int16_t>(std::vector<std::int16_t>{16384, -16384, 0}, 1),
            (std::vector<float>{0.5f, -0.5f, 0.0f}));
  EXPECT_EQ(downmix<float>(std::vector<float>{0.25f, -0.5f}, 1), (std::vector<float>{0.25f, -0.5f}));
  // Three channels: (1 + 0.5 + 0) / 3 = 0.5 and (-1 - 1 + 0.5) / 3 = -0.5.
  EXPECT_EQ(downmix<float>(std::vector<float>{1.0f, 0.5f, 0.0f, -1.0f, -1.0f, 0.5f}, 3),
            (std::vector<float>{0.5f, -0.5f}));
  // A trailing incomplete frame is summed over what it has, divided by the full count.
  EXPECT_EQ(downmix<std::int16_t>(std::vector<std::int16_t>{16384, 16384, 16384}, 2),
            (std::vector<float>{0.5f, 0.25f}));
  // The trailing lone 0 maps to -1 and is divided by the full 2 channels, giving -0.5.
  EXPECT_EQ(downmix<std::uint16_t>(std::vector<std::uint16_t>{65535, 65535, 0}, 2),
            (std::vector<float>{0.999969482421875f, -0.5f}));
  EXPECT_EQ(downmix<float>(std::vector<float>{0.9f}, 3), (std::vector<float>{0.9f / 3.0f}));
  EXPECT_TRUE(downmix<float>(std::vector<float>{}, 2).empty());
}

TEST(BlockLevel, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(block_rms(std::span<const float>(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}), 1), 0.5f);
  EXPECT_EQ(block_rms(std::span<const float>(std::vector<float>(480, 0.0f)), 1), 0.0f);
  // Frames are mixed to mono before the level is taken. (1, -1) averages to 0, so the level is 0.
  EXPECT_EQ(block_rms(std::span<const float>(std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f}), 2), 0.0f);
  EXPECT_EQ(block_rms(std::span<const float>(std::vector<float>{}), 2), 0.0f);
  // Any non-finite sample in the block makes the level 0, whether NaN or infinity.
  EXPECT_EQ(block_rms(std::span<const float>(std::vector<float>{0.5f, nan}), 1), 0.0f);
  EXPECT_EQ(block_rms(std::span<const float>(std::vector<float>{inf, 0.5f}), 1), 0.0f);
  // Stereo frames (16384, 16384) and (-16384, -16384) mix to 0.5 and -0.5, giving an RMS of 0.5.
  EXPECT_EQ(block_rms(std::span<const std::int16_t>(std::vector<std::int16_t>{16384, 16384, -16384, -16384}), 2), 0.5f);
  // For U16, 32768 is zero.
  EXPECT_EQ(block_rms(std::span<const std::uint16_t>(std::vector<std::uint16_t>{32768, 32768}), 1), 0.0f);
  EXPECT_FLOAT_EQ(block_rms(std::span<const float>(std::vector<float>{0.3f, 0.4f}), 1),
                  std::sqrt((0.09f + 0.16f) / 2.0f));
}

// ---- creation ----

TEST_F(RecorderTest, CreatesByNameAndByDefaultAndLogs) {
  host->add_device("Built-in", config(1, 16000, SampleFormat::I16));
  auto usb = host->add_device("USB Mic", config(2, 48000, SampleFormat::F32));
  log::Capture cap;
  auto r = make("USB Mic");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sample_rate(), 48000u);
  EXPECT_EQ(r->channels(), 2);
  EXPECT_FALSE(r->is_recording());
  // Creation logs exactly these three lines, in this order.
  EXPECT_EQ(recorder_lines(cap), (std::vector<std::string>{"Audio host: Fake", "Input device: USB Mic",
                                                           "Recording config: 2 ch, 48000 Hz"}));
  auto d = make();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sample_rate(), 16000u);
  host->set_default(usb);
  // After the default changes, a new recorder opens USB Mic at 48 kHz.
  EXPECT_EQ(make()->sample_rate(), 48000u);
}

TEST_F(RecorderTest, CreationFailures) {
  auto mic = host->add_device("Mic", config(1, 48000, SampleFormat::F32));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> name;
    std::string message;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"unplugged, default exists", [] {}, "Headset", "Device 'Headset' not found", ""},
      {"name match is exact", [] {}, "mic", "Device 'mic' not found", ""},
      {"enumeration fails", [&] { host->fail_enumerate("pulse: connection refused"); }, "Mic",
       "Failed to enumerate input devices", "pulse: connection refused"},
      {"unreadable name is passed over", [&] { mic->fail_name("gone"); }, "Mic", "Device 'Mic' not found", ""},
      {"no default device", [&] { host->set_default(nullptr); }, std::nullopt, "No default input device found", ""},
      {"default device's name unreadable", [&] { mic->fail_name("name query failed"); }, std::nullopt,
       "name query failed", ""},
      {"no default config", [&] { mic->fail_default_config("busy"); }, "Mic", "Failed to get default input config",
       "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case first puts the host and Mic back in working order, so one case's arrangement
    // cannot leak into the next.
    host->fail_enumerate(std::nullopt);
    host->set_default(mic);
    mic->fail_name(std::nullopt);
    mic->fail_default_config(std::nullopt);
    c.arrange();
    auto r = AudioRecorder::create(c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    // An empty expected cause means the error must carry no cause. Only the enumeration and
    // default-config failures are wrapped.
    if (c.cause.empty()) {
      EXPECT_FALSE(r.error().cause);
    } else {
      ASSERT_TRUE(r.error().cause);
      EXPECT_EQ(r.error().cause->message, c.cause);
    }
  }
}

TEST_F(RecorderTest, FirstDeviceWithTheNameWinsAndUnreadableNamesAreSkipped) {
  auto broken = host->add_device("Mic", config(1, 8000, SampleFormat::I16));
  broken->fail_name("no name");
  host->add_device("Mic", config(1, 22050, SampleFormat::I16));
  host->add_device("Mic", config(1, 44100, SampleFormat::I16));
  // The device with the unreadable name is skipped. Of the two readable devices named Mic, the
  // first added wins, giving 22050.
  EXPECT_EQ(make("Mic")->sample_rate(), 22050u);
}

TEST_F(RecorderTest, DeviceNamesAreEscapedInTheLog) {
  // The device name carries a newline followed by text shaped like a log header.
  host->add_device("Evil\n[2026-01-01][00:00:00][x][INFO] forged", config(1, 48000, SampleFormat::F32));
  log::Capture cap;
  ASSERT_TRUE(make());
  EXPECT_TRUE(cap.contains("Input device: Evil\\n[2026-01-01]"));
  // The newline is written as a backslash and n, so no captured line contains a raw newline.
  for (const auto& l : cap.lines()) EXPECT_EQ(l.find('\n'), std::string::npos);
}

TEST_F(RecorderTest, ListsInputDeviceNames) {
  host->add_device("A", config(1, 48000, SampleFormat::F32));
  host->add_device("B", config(1, 48000, SampleFormat::F32))->fail_name("x");
  host->add_device("C", config(1, 48000, SampleFormat::F32));
  auto names = list_input_device_names();
  ASSERT_TRUE(names.ok());
  // B's unreadable name is left out, and the order of A and C is kept.
  EXPECT_EQ(*names, (std::vector<std::string>{"A", "C"}));
  host->fail_enumerate("down");
  auto failed = list_input_device_names();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to enumerate input devices");
  rig.fallback<platform::AudioHost>();
  EXPECT_FALSE(list_input_device_names().ok());
  EXPECT_EQ(AudioRecorder::create(std::nullopt).error().message, "No default input device found");
}

// ---- recording ----

TEST_F(RecorderTest, RecordsMonoMixOfEachFormat) {
  struct Case {
    SampleFormat format;
    std::uint16_t channels;
    FakeBlock block;
    std::vector<float> mono;
  };
  const std::vector<Case> cases = {
      {SampleFormat::I16, 2, FakeBlock::i16({32767, 32767, -32768, 0}), {0.999969482421875f, -0.5f}},
      {SampleFormat::U16, 1, FakeBlock::u16({32768, 0, 65535}), {0.0f, -1.0f, 0.999969482421875f}},
      {SampleFormat::F32, 2, FakeBlock::f32({0.5f, 0.25f, -1.0f, 1.0f, 0.75f}), {0.375f, 0.0f, 0.375f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::sample_format_name(c.format)));
    // A fresh fake host per case, so only this case's device exists.
    host = rig.install(std::make_shared<FakeAudioHost>());
    auto dev = host->add_device("Mic", config(c.channels, 48000, c.format));
    auto r = make();
    log::Capture cap;
    ASSERT_TRUE(r->start_recording().ok());
    EXPECT_TRUE(r->is_recording());
    ASSERT_EQ(dev->last_config()->channels, c.channels);
    ASSERT_EQ(dev->last_config()->sample_rate, 48000u);
    dev->deliver(c.block);
    dev->deliver(c.block);
    auto expected = c.mono;
    // Two identical blocks must appear back to back in the buffer.
    expected.insert(expected.end(), c.mono.begin(), c.mono.end());
    EXPECT_EQ(r->stop_recording(), expected.size());
    EXPECT_EQ(buffer_of(*r), expected);
    auto lines = recorder_lines(cap);
    ASSERT_GE(lines.size(), 3u);
    // Start logs the sample format first and "Recording started" second.
    EXPECT_EQ(lines[0], "Sample format: " + std::string(platform::sample_format_name(c.format)));
    EXPECT_EQ(lines[1], "Recording started");
  }
}

TEST_F(RecorderTest, StopLogsCountDurationRateAndEndsTheCapture) {
  auto dev = host->add_device("Mic", config(1, 48000, SampleFormat::F32));
  auto r = make();
  ASSERT_TRUE(r->start_recording().ok());
  dev->deliver(FakeBlock::f32(std::vector<float>(4800, 0.1f)));
  dev->deliver(FakeBlock::f32(std::vector<float>(2400, 0.1f)));
  log::Capture cap;
  EXPECT_EQ(r->stop_recording(), 7200u);
  // 7200 samples at 48000 Hz is 0.15 s.
  EXPECT_EQ(recorder_lines(cap), (std::vector<std::string>{"Recording stopped: 7200 samples, 0.15s, 48000 Hz"}));
  EXPECT_FALSE(r->is_recording());
  // Stopping drops the stream as well as marking the recorder idle.
  EXPECT_EQ(dev->live_streams(), 0u);
  // Nothing reaches the buffer after the stop; it keeps its samples until the next start.
  dev->deliver(FakeBlock::f32(std::vector<float>(480, 0.2f)));
  EXPECT_EQ(buffer_of(*r).size(), 7200u);
  ASSERT_TRUE(r->start_recording().ok());
  // The next start empties the buffer kept from the last recording.
  EXPECT_TRUE(buffer_of(*r).empty());
}

TEST_F(RecorderTest, StartTwiceWarnsAndKeepsTheRunningCapture) {
  auto dev = host->add_device("Mic", config(1, 16000, SampleFormat::I16));
  auto r = make();
  ASSERT_TRUE(r->start_recording().ok());
  dev->deliver(FakeBlock::i16({16384, 16384}));
  log::Capture cap;
  // A second start returns ok and only logs a warning. No stream is built, and the samples already
  // captured stay.
  EXPECT_TRUE(r->start_recording().ok());
  EXPECT_EQ(recorder_lines(cap), (std::vector<std::string>{"Already recording"}));
  EXPECT_EQ(dev->built_streams(), 1u);
  EXPECT_EQ(dev->running_streams(), 1u);
  EXPECT_EQ(buffer_of(*r), (std::vector<float>{0.5f, 0.5f}));
  dev->deliver(FakeBlock::i16({0}));
  // Two samples before the second start plus one after gives 3.
  EXPECT_EQ(r->stop_recording(), 3u);
}

TEST_F(RecorderTest, StopWithoutRecordingWarns) {
  host->add_device("Mic", config(1, 16000, SampleFormat::I16));
  auto r = make();
  log::Capture cap;
  EXPECT_EQ(r->stop_recording(), 0u);
  EXPECT_EQ(recorder_lines(cap), (std::vector<std::string>{"Not recording"}));
}

TEST_F(RecorderTest, StartFailures) {
  auto dev = host->add_device("Mic", config(2, 48000, SampleFormat::F32));
  auto r = make();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"I32", [&] { dev->set_default_config(config(2, 48000, SampleFormat::I32)); }, "Unsupported sample format: I32",
       ""},
      {"F64", [&] { dev->set_default_config(config(2, 48000, SampleFormat::F64)); }, "Unsupported sample format: F64",
       ""},
      {"U8", [&] { dev->set_default_config(config(2, 48000, SampleFormat::U8)); }, "Unsupported sample format: U8", ""},
      {"config", [&] { dev->fail_default_config("device unplugged"); }, "device unplugged", ""},
      {"build", [&] { dev->fail_build("stream refused"); }, "stream refused", ""},
      {"start", [&] { dev->fail_start("cannot cork"); }, "Failed to start audio stream", "cannot cork"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev->set_default_config(config(2, 48000, SampleFormat::F32));
    dev->fail_default_config(std::nullopt);
    dev->fail_build(std::nullopt);
    dev->fail_start(std::nullopt);
    {
      std::lock_guard lock(r->sample_buffer()->mu);
      // The buffer is pre-filled with 10 samples, so an empty buffer afterwards shows that start
      // cleared it before failing.
      r->sample_buffer()->samples.assign(10, 0.5f);
    }
    c.arrange();
    auto s = r->start_recording();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.message);
    // Only the failed stream start wraps the facility's error as a cause. Unsupported formats,
    // config errors and build errors carry their own message.
    if (!c.cause.empty()) {
      ASSERT_TRUE(s.error().cause);
      EXPECT_EQ(s.error().cause->message, c.cause);
    }
    EXPECT_FALSE(r->is_recording());
    EXPECT_EQ(dev->live_streams(), 0u);
    EXPECT_TRUE(buffer_of(*r).empty());  // emptied before the failure
    // A recorder whose start failed returns 0 from stop.
    EXPECT_EQ(r->stop_recording(), 0u);
  }
}

TEST_F(RecorderTest, StreamErrorIsLoggedAndRecordingGoesOn) {
  auto dev = host->add_device("Mic", config(1, 48000, SampleFormat::F32));
  auto r = make();
  ASSERT_TRUE(r->start_recording().ok());
  log::Capture cap;
  dev->raise_error("device disconnected\nreally");
  // The newline in the error is escaped in the log line.
  EXPECT_EQ(recorder_lines(cap), (std::vector<std::string>{"Audio stream error: device disconnected\\nreally"}));
  EXPECT_TRUE(r->is_recording());
  dev->deliver(FakeBlock::f32({0.1f}));
  EXPECT_EQ(r->stop_recording(), 1u);
}

TEST_F(RecorderTest, CapturesBlocksPushedFromTheStreamThread) {
  auto dev = host->add_device("Mic", config(2, 48000, SampleFormat::I16));
  std::vector<FakeBlock> feed;
  // Each block has 960 I16 samples, which is 480 stereo frames of 8192, or 0.25. The blocks are
  // pushed from the device's thread 1 ms apart.
  for (int i = 0; i < 20; ++i) feed.push_back(FakeBlock::i16(std::vector<std::int16_t>(960, 8192)));
  dev->set_feed(feed, 1ms);
  auto r = make();
  ASSERT_TRUE(r->start_recording().ok());
  ASSERT_TRUE(dev->wait_delivered(20, 5s));
  EXPECT_EQ(r->stop_recording(), 20u * 480u);
  for (float v : buffer_of(*r)) ASSERT_EQ(v, 0.25f);
}

// The buffer's capacity stays from one recording to the next up to 30 s of samples; a longer
// recording's memory is given back at the next start.
TEST_F(RecorderTest, KeepsTheCapacityOfUpTo30SecondsForTheNextRecording) {
  struct Case {
    std::uint32_t seconds;
    bool kept;
  };
  // Up to 30 s of capacity is kept for the next recording; 31 s and more is given back.
  const std::vector<Case> cases = {{2, true}, {10, true}, {30, true}, {31, false}, {600, false}};
  // A rate of 1000 Hz keeps the buffers small: 30 s is 30000 samples.
  constexpr std::uint32_t kRate = 1000;
  for (const auto& c : cases) {
    qm::testing::PlatformRig own;
    auto dev = own.audio_host->add_device("Mic", config(1, kRate, SampleFormat::F32));
    auto r = make();
    ASSERT_TRUE(r->start_recording().ok());
    dev->deliver(FakeBlock::f32(std::vector<float>(std::size_t{kRate} * c.seconds, 0.0f)));
    ASSERT_EQ(r->stop_recording(), std::size_t{kRate} * c.seconds);
    std::size_t before;
    {
      std::lock_guard lock(r->sample_buffer()->mu);
      before = r->sample_buffer()->samples.capacity();
    }
    // The buffer must have grown to at least the recorded size.
    ASSERT_GE(before, std::size_t{kRate} * c.seconds);
    ASSERT_TRUE(r->start_recording().ok());
    std::size_t capacity;
    {
      std::lock_guard lock(r->sample_buffer()->mu);
      EXPECT_TRUE(r->sample_buffer()->samples.empty()) << c.seconds << " s";
      capacity = r->sample_buffer()->samples.capacity();
    }
    // Kept capacity must be exactly the same; released capacity must be at most 30 s of samples.
    if (c.kept)
      EXPECT_EQ(capacity, before) << c.seconds << " s";
    else
      EXPECT_LE(capacity, std::size_t{kRate} * 30) << c.seconds << " s";
    (void)r->stop_recording();
  }
}

TEST_F(RecorderTest, ReplacedRecorderDropsItsStreams) {
  auto dev = host->add_device("Mic", config(1, 48000, SampleFormat::F32));
  auto r = make();
  ASSERT_TRUE(r->start_recording().ok());
  ASSERT_TRUE(r->start_monitor().ok());
  EXPECT_EQ(dev->running_streams(), 2u);
  // Keeps the shared buffer alive, so it can be read after the recorder that owns it is replaced.
  auto buffer = r->sample_buffer();
  dev->deliver(FakeBlock::f32({0.5f}));
  r = make();  // set_audio_device: the old one is dropped
  EXPECT_EQ(dev->live_streams(), 0u);
  EXPECT_FALSE(r->is_recording());
  dev->deliver(FakeBlock::f32({0.5f, 0.5f}));
  {
    std::lock_guard lock(buffer->mu);
    // Only the sample delivered before the replacement is in the old buffer.
    EXPECT_EQ(buffer->samples.size(), 1u);
  }
  EXPECT_EQ(r->stop_recording(), 0u);
}

// ---- waveform sink ----

TEST(EmitAudioLevel, EveryThirdBlockEveryTwentiethSample) {
  auto app = std::make_shared<FakeAppHandle>();
  app->add_window("recording");
  auto sink = make_emit_audio_level(app);
  std::vector<float> block(480);
  // A ramp of i / 1000, so each emitted value shows which sample it came from.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) / 1000.0f;
  for (int call = 1; call <= 9; ++call) {
    sink(block);
    // One event for every third call: after calls 3, 6 and 9 the count is 1, 2 and 3.
    EXPECT_EQ(app->events().size(), static_cast<std::size_t>(call / 3)) << call;
  }
  for (const auto& e : app->events()) {
    EXPECT_EQ(e.via, "recording");
    EXPECT_EQ(e.name, "audio_data");
    ASSERT_EQ(e.payload.size(), 24u);
    // 480 / 20 = 24 values, taken from samples 0, 20, …, 460.
    for (std::size_t k = 0; k < 24; ++k) EXPECT_EQ(e.payload[k].get<float>(), block[k * 20]);
  }
  // ceil(n / 20) values
  app->clear();
  std::vector<float> odd(21, 0.25f);
  // 21 samples give ceil(21 / 20) = 2 values.
  for (int i = 0; i < 3; ++i) sink(odd);
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].payload.size(), 2u);
  // An empty block sends nothing.
  app->clear();
  for (int i = 0; i < 3; ++i) sink(std::span<const float>());
  EXPECT_TRUE(app->events().empty());
}

TEST(EmitAudioLevel, MissingWindowFailedEmitAndNonFiniteValues) {
  auto app = std::make_shared<FakeAppHandle>();
  auto sink = make_emit_audio_level(app);
  std::vector<float> block(40, 0.5f);
  for (int i = 0; i < 3; ++i) sink(block);
  // Without a recording window, nothing is emitted.
  EXPECT_TRUE(app->events().empty());
  app->add_window("recording");
  app->fail_emits(true);
  // Failed emits are dropped, and later blocks go on.
  for (int i = 0; i < 3; ++i) sink(block);
  app->fail_emits(false);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> bad(40, 0.0f);
  bad[0] = nan;
  bad[20] = std::numeric_limits<float>::infinity();
  for (int i = 0; i < 3; ++i) sink(bad);
  ASSERT_EQ(app->events().size(), 1u);
  // Of nine calls, only the third block of the last three gets through. Its sampled values, NaN at
  // 0 and infinity at 20, are sent as 0.
  EXPECT_EQ(app->events()[0].payload, nlohmann::json::parse("[0.0, 0.0]"));
}

TEST_F(RecorderTest, WaveformSinkSeesEveryMonoBlockOfTheCapture) {
  auto dev = host->add_device("Mic", config(2, 48000, SampleFormat::I16));
  auto app = std::make_shared<FakeAppHandle>();
  app->add_window("recording");
  auto r = make();
  std::vector<std::vector<float>> seen;
  r->set_waveform_sink([&](std::span<const float> b) { seen.emplace_back(b.begin(), b.end()); });
  ASSERT_TRUE(r->start_recording().ok());
  dev->deliver(FakeBlock::i16({16384, 16384, 0, 0}));
  dev->deliver(FakeBlock::i16({-16384, -16384}));
  (void)r->stop_recording();
  // The sink gets each mono block as it is mixed: (16384, 16384) becomes 0.5, (0, 0) becomes 0,
  // and (-16384, -16384) becomes -0.5.
  EXPECT_EQ(seen, (std::vector<std::vector<float>>{{0.5f, 0.0f}, {-0.5f}}));

  // The emitter behind the capture: 480 stereo frames per block, the 3rd and 6th give 24 values.
  r->set_waveform_sink(make_emit_audio_level(app));
  ASSERT_TRUE(r->start_recording().ok());
  for (int i = 0; i < 7; ++i) dev->deliver(FakeBlock::i16(std::vector<std::int16_t>(960, 8192)));
  (void)r->stop_recording();
  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  // Seven blocks emit on the 3rd and 6th. Each event carries 24 values of 8192 / 32768 = 0.25.
  for (const auto& e : events) EXPECT_EQ(e.payload, nlohmann::json(std::vector<float>(24, 0.25f)));
}

// ---- monitor ----

TEST_F(RecorderTest, MonitorStoresTheLevelOfEachBlock) {
  struct Case {
    std::uint16_t channels;
    FakeBlock block;
    float level;
  };
  const std::vector<Case> cases = {
      {1, FakeBlock::f32({0.5f, -0.5f, 0.5f, -0.5f}), 0.5f},
      {1, FakeBlock::f32(std::vector<float>(480, 0.0f)), 0.0f},
      {2, FakeBlock::f32({1.0f, -1.0f, 1.0f, -1.0f}), 0.0f},
      {1, FakeBlock::f32({}), 0.0f},
      {1, FakeBlock::f32({std::numeric_limits<float>::quiet_NaN(), 0.5f}), 0.0f},
  };
  for (const auto& c : cases) {
    host = rig.install(std::make_shared<FakeAudioHost>());
    auto dev = host->add_device("Mic", config(c.channels, 48000, SampleFormat::F32));
    auto r = make();
    ASSERT_TRUE(r->start_monitor().ok());
    // The level is preset to 0.9, so a result of 0 proves the block wrote it.
    r->monitor_level()->store(0.9f);
    dev->deliver(c.block);
    EXPECT_EQ(r->monitor_level()->load(), c.level);
  }
}

TEST_F(RecorderTest, MonitorStartStopAndItsLines) {
  auto dev = host->add_device("Mic", config(1, 16000, SampleFormat::I16));
  auto r = make();
  log::Capture cap;
  ASSERT_TRUE(r->start_monitor().ok());
  ASSERT_TRUE(r->start_monitor().ok());  // second start: no change, nothing logged
  EXPECT_EQ(dev->built_streams(), 1u);
  EXPECT_EQ(recorder_lines(cap), (std::vector<std::string>{"Mic monitoring started"}));
  dev->deliver(FakeBlock::i16({16384, -16384}));
  // The mono block (16384, -16384) has an RMS of 0.5.
  EXPECT_EQ(r->monitor_level()->load(), 0.5f);
  // The monitor and a recording run side by side on the same device.
  ASSERT_TRUE(r->start_recording().ok());
  dev->deliver(FakeBlock::i16({8192}));
  // The same block reaches both the monitor and the capture, so the level is 0.25 and the
  // recording holds one sample.
  EXPECT_EQ(r->monitor_level()->load(), 0.25f);
  EXPECT_EQ(r->stop_recording(), 1u);
  cap.clear();
  r->stop_monitor();
  EXPECT_EQ(r->monitor_level()->load(), 0.0f);
  EXPECT_EQ(dev->live_streams(), 0u);
  r->stop_monitor();  // also without a monitor running
  // stop_monitor logs its line even when no monitor is running.
  EXPECT_EQ(recorder_lines(cap), (std::vector<std::string>{"Mic monitoring stopped", "Mic monitoring stopped"}));
}

// The capture keeps the facility's small blocks, whether or not the monitor runs beside it; the
// monitor asks for longer ones (each block wakes the facility's thread).
TEST_F(RecorderTest, EachStreamAsksForItsBlockLength) {
  struct Row {
    const char* what;
    bool monitor_first;
    Status (AudioRecorder::*start)();
    std::chrono::milliseconds block;
  };
  const Row rows[] = {
      {"capture", false, &AudioRecorder::start_recording, 0ms},
      {"capture beside the monitor", true, &AudioRecorder::start_recording, 0ms},
      {"monitor", false, &AudioRecorder::start_monitor, kMonitorBlock},
  };
  // kMonitorBlock must lie between 20 ms and kMicLevelInterval.
  static_assert(kMonitorBlock >= 20ms && kMonitorBlock <= kMicLevelInterval);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    host = rig.install(std::make_shared<FakeAudioHost>());
    auto dev = host->add_device("Mic", config(2, 48000, SampleFormat::F32));
    auto r = make();
    if (row.monitor_first) {
      ASSERT_TRUE(r->start_monitor().ok());
    }
    // Calls start_recording or start_monitor through the row's member pointer.
    ASSERT_TRUE(((*r).*row.start)().ok());
    ASSERT_TRUE(dev->last_config());
    // The capture asks for 0 ms, meaning the facility's default, even beside a running monitor.
    // The monitor asks for kMonitorBlock.
    EXPECT_EQ(dev->last_config()->block, row.block);
    EXPECT_EQ(dev->last_config()->channels, 2);
    EXPECT_EQ(dev->last_config()->sample_rate, 48000u);
  }
}

TEST_F(RecorderTest, MonitorFailuresAndErrors) {
  auto dev = host->add_device("Mic", config(1, 16000, SampleFormat::I16));
  auto r = make();
  dev->set_default_config(config(1, 16000, SampleFormat::I32));
  EXPECT_EQ(r->start_monitor().error().message, "Unsupported sample format: I32");
  dev->set_default_config(config(1, 16000, SampleFormat::I16));
  dev->fail_start("nope");
  auto s = r->start_monitor();
  ASSERT_FALSE(s.ok());
  // A failed stream start returns this message, and no stream is left behind.
  EXPECT_EQ(s.error().message, "Failed to start monitor stream");
  EXPECT_EQ(dev->live_streams(), 0u);
  dev->fail_start(std::nullopt);
  dev->fail_build("build failed");
  EXPECT_EQ(r->start_monitor().error().message, "build failed");
  dev->fail_build(std::nullopt);
  ASSERT_TRUE(r->start_monitor().ok());
  log::Capture cap;
  dev->raise_error("overrun");
  EXPECT_EQ(recorder_lines(cap), (std::vector<std::string>{"Monitor stream error: overrun"}));
  // An error on the monitor stream is logged, and the stream keeps running.
  EXPECT_EQ(dev->running_streams(), 1u);
}

// ---- level thread ----

namespace {
// The count of running level loops once it has settled (threads enter their loop asynchronously).
std::size_t settled_alive(std::size_t want) {
  (void)qm::testing::eventually([&] { return mic_monitor_threads_alive() == want; }, 2s);
  // Gives back the count after waiting up to 2 s, even if it never reached want.
  return mic_monitor_threads_alive();
}
}  // namespace

TEST(MicMonitorThread, EmitsTheLevelWhileTheFlagIsSet) {
  auto app = std::make_shared<FakeAppHandle>();
  auto level = std::make_shared<std::atomic<float>>(0.25f);
  // The thread loops only while this global flag is set, so the flag must be set before starting
  // it.
  qm::mic_monitor_running = true;
  start_mic_monitor_thread(app, level);
  nlohmann::json quarter = 0.25f;
  ASSERT_TRUE(app->wait_for("mic_level", 2s, &quarter));
  level->store(std::numeric_limits<float>::quiet_NaN());
  app->clear();
  nlohmann::json zero = 0.0f;
  // A NaN level is sent as 0.
  ASSERT_TRUE(app->wait_for("mic_level", 2s, &zero));
  // Level events carry an empty via, unlike audio_data, which goes to the recording window.
  for (const auto& e : app->events()) EXPECT_EQ(e.via, "");
  // A failed emit does not end the thread.
  app->fail_emits(true);
  std::this_thread::sleep_for(200ms);
  app->fail_emits(false);
  level->store(0.5f);
  nlohmann::json half = 0.5f;
  ASSERT_TRUE(app->wait_for("mic_level", 2s, &half));
  stop_mic_monitor_thread();
  // Stopping waits for the loop to end, so no thread is alive at once.
  EXPECT_EQ(mic_monitor_threads_alive(), 0u);
  app->clear();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app->events().empty());
}

TEST(MicMonitorThread, ClearingTheFlagEndsTheThreadWithAtMostOneMoreEvent) {
  auto app = std::make_shared<FakeAppHandle>();
  auto level = std::make_shared<std::atomic<float>>(0.1f);
  qm::mic_monitor_running = true;
  // The loop runs directly on a std::thread and ends when the flag is cleared.
  std::thread t(mic_monitor_thread, app, level);
  ASSERT_TRUE(app->wait_for("mic_level", 2s));
  qm::mic_monitor_running = false;
  app->clear();
  t.join();
  // After the flag is cleared, at most one more event may be sent before the loop notices.
  EXPECT_LE(app->events().size(), 1u);
}

TEST(MicMonitorThread, StopThenStartWithinOneIntervalLeavesOneThread) {
  auto app = std::make_shared<FakeAppHandle>();
  auto level = std::make_shared<std::atomic<float>>(0.1f);
  qm::mic_monitor_running = true;
  std::thread first(mic_monitor_thread, app, level);
  ASSERT_TRUE(app->wait_for("mic_level", 2s));
  // The command clears the flag and sets it again before the first thread wakes up.
  qm::mic_monitor_running = false;
  qm::mic_monitor_running = true;
  // A new start while the first loop is still asleep.
  start_mic_monitor_thread(app, level);
  first.join();  // the older loop ends by itself
  EXPECT_EQ(settled_alive(1), 1u);
  // Further starts while one loop runs add no threads.
  for (int i = 0; i < 3; ++i) start_mic_monitor_thread(app, level);
  EXPECT_EQ(settled_alive(1), 1u);
  // One thread sends about one event per interval.
  app->clear();
  std::this_thread::sleep_for(400ms);
  // With one thread, at most 7 events may arrive in 400 ms.
  EXPECT_LE(app->events().size(), 7u);
  stop_mic_monitor_thread();
  EXPECT_EQ(mic_monitor_threads_alive(), 0u);
}
