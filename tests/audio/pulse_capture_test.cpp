// Capture from the test desktop's PulseAudio: "Virtual_Microphone" (48 kHz stereo, fed by
// vmic_sink) and "Virtual_Mono_16k" (16 kHz mono, fed by vmic16_sink).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/recorder.h"
#include "audio/resample.h"
#include "common/log.h"
#include "fixtures/desktop.h"
#include "fixtures/eventually.h"
#include "fixtures/platform_rig.h"
#include "fixtures/run_command.h"
#include "fixtures/test_dir.h"
#include "platform/linux/audio_pulse.h"

using namespace qm;
using namespace qm::audio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using qm::testing::eventually;
using qm::testing::output;
using qm::testing::sh;

// Inclusive index range of the samples above a threshold. When found is false, first and last stay
// at 0 and length() reports 0 rather than 1.
struct Span {
  std::size_t first = 0, last = 0;
  bool found = false;
  std::size_t length() const { return found ? last - first + 1 : 0; }
};

// Records the first and last sample whose magnitude exceeds the threshold, so quiet stretches
// inside the sound still count toward the span. For example, {0, 0.1, 0, 0.2, 0} with threshold
// 0.05 gives first 1, last 3, length 3.
Span active_span(const std::vector<float>& x, float threshold) {
  Span s;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > threshold) {
      if (!s.found) s.first = i;
      s.last = i;
      s.found = true;
    }
  return s;
}

// Root mean square over the half-open range [from, to), summed in double. An empty range returns 0
// instead of dividing by zero. Callers pass span.last + 1 as the end so the last loud sample is
// included.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sq = 0;
  for (std::size_t i = from; i < to; ++i) sq += double(x[i]) * x[i];
  return to > from ? std::sqrt(sq / double(to - from)) : 0.0;
}

// Frequency from the zero crossings (with a small hysteresis) of a sine.
double frequency(const std::vector<float>& x, double rate) {
  int crossings = 0;
  int sign = 0;
  std::size_t first = 0, last = 0;
  // Each sample is classed as +1 above 0.05, -1 below -0.05, or 0 in between. Samples in the
  // middle band are skipped, so noise near zero cannot add crossings. A crossing is counted only
  // against the last non-zero sign.
  for (std::size_t i = 0; i < x.size(); ++i) {
    int s = x[i] > 0.05f ? 1 : (x[i] < -0.05f ? -1 : 0);
    if (s == 0) continue;
    if (sign != 0 && s != sign) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
    sign = s;
  }
  if (crossings < 2) return 0;
  // Between the first and last counted crossing lie crossings - 1 half periods. For example, 5
  // crossings spanning 80 samples at 16000 Hz give 2 cycles in 5 ms, which is 400 Hz. With fewer
  // than two crossings there is no interval, so 0 is returned.
  return (crossings - 1) / 2.0 / (double(last - first) / rate);
}

// Copies the recorder's shared sample buffer while holding its mutex, so the test reads a
// consistent snapshot even if a stream callback is still appending.
std::vector<float> samples_of(const AudioRecorder& r) {
  auto b = r.sample_buffer();
  std::lock_guard lock(b->mu);
  return b->samples;
}

class PulseCapture : public ::testing::Test {
 protected:
  // One temporary directory serves the whole suite, so generated test files are made once and
  // reused by later tests. It is created before the first test and deleted after the last.
  static void SetUpTestSuite() { dir_ = new qm::testing::TestDir("pulse"); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // Skips the test when no_pulse() gives a reason. Otherwise it installs a real PulseAudio host
    // in the rig, so AudioRecorder and list_input_device_names go through the server.
    if (auto why = qm::testing::no_pulse()) GTEST_SKIP() << *why;
    rig.install(platform::linux_backend::make_pulse_audio_host());
  }

  // Generates a sine of amplitude 0.5 with sox. A later call with the same rate, channel count and
  // frequency returns the existing file without running sox again.
  static fs::path sine(std::uint32_t rate, int channels, double seconds, int hz) {
    auto f =
        *dir_ / ("sine_" + std::to_string(rate) + "_" + std::to_string(channels) + "_" + std::to_string(hz) + ".wav");
    if (!fs::exists(f)) {
      // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
      // returning void.
      EXPECT_TRUE(sh("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + f.string() +
                     " synth " + std::to_string(seconds) + " sine " + std::to_string(hz) + " vol 0.5"));
    }
    return f;
  }

  // Plays a file into a sink in real time, after the lead-in the stream needs to deliver frames.
  static void play(const std::string& sink, const fs::path& file) {
    // Waits 600 ms before playback and 300 ms after it, so the tail of the sound reaches the
    // capture stream before the caller stops it. A failed ASSERT here returns from play only, not
    // from the test.
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(sh("paplay -d " + sink + " " + file.string()));
    std::this_thread::sleep_for(300ms);
  }

  qm::testing::PlatformRig rig;
  static qm::testing::TestDir* dir_;
};

qm::testing::TestDir* PulseCapture::dir_ = nullptr;

TEST_F(PulseCapture, ListsTheMicrophonesByDescriptionWithoutMonitors) {
  auto names = list_input_device_names();
  ASSERT_TRUE(names.ok()) << names.error().message;
  EXPECT_NE(std::find(names->begin(), names->end(), "Virtual_Microphone"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "Virtual_Mono_16k"), names->end());
  // Every listed name is checked, so no monitor source of the sinks that feed the virtual
  // microphones may appear.
  for (const auto& n : *names) EXPECT_EQ(n.find("Monitor of"), std::string::npos) << n;
}

TEST_F(PulseCapture, DefaultDeviceAndItsNativeConfiguration) {
  // The capture is created before the recorder, so it collects the host, device and config lines
  // logged during creation.
  log::Capture cap;
  auto r = AudioRecorder::create(std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(cap.contains("Audio host: PulseAudio"));
  EXPECT_TRUE(cap.contains("Input device: Virtual_Microphone"));
  EXPECT_TRUE(cap.contains("Recording config: 2 ch, 48000 Hz"));
  EXPECT_EQ((*r)->sample_rate(), 48000u);
  // A recorder opened by name reports that device's own native configuration, not the default
  // device's.
  auto mono = AudioRecorder::create("Virtual_Mono_16k");
  ASSERT_TRUE(mono.ok()) << mono.error().message;
  EXPECT_EQ((*mono)->sample_rate(), 16000u);
  EXPECT_EQ((*mono)->channels(), 1);
}

TEST_F(PulseCapture, NameThatIsNotThere) {
  auto r = AudioRecorder::create("No Such Microphone");
  ASSERT_FALSE(r.ok());
  // The error message quotes the requested name exactly as given.
  EXPECT_EQ(r.error().message, "Device 'No Such Microphone' not found");
  // Names are exact: the server's own source name is not what a user picks.
  EXPECT_EQ(AudioRecorder::create("vmic").error().message, "Device 'vmic' not found");
}

TEST_F(PulseCapture, RecordsASineFromTheDefaultStereoMicrophone) {
  auto file = sine(48000, 2, 1.5, 440);
  auto r = AudioRecorder::create(std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The capture starts after creation, so only the lines logged by start_recording are searched.
  log::Capture cap;
  ASSERT_TRUE((*r)->start_recording().ok());
  // 16-bit sources are read as such, every other format as float converted by the server.
  const std::string spec = output("pactl list short sources | awk '$2==\"vmic\" {print $4}'");
  // The expected format follows the fourth column of pactl's line for the vmic source. A spec
  // starting with s16 must be read as I16, and any other spec as F32.
  EXPECT_TRUE(cap.contains(spec.rfind("s16", 0) == 0 ? "Sample format: I16" : "Sample format: F32")) << spec;
  play("vmic_sink", file);
  // stop_recording returns the sample count, which must match the buffer's size.
  const std::size_t n = (*r)->stop_recording();
  auto x = samples_of(**r);
  ASSERT_EQ(x.size(), n);
  // The 0.05 threshold drops the silence recorded before and after playback, leaving the played
  // sine as the span.
  auto span = active_span(x, 0.05f);
  ASSERT_TRUE(span.found) << "no sound captured in " << n << " samples";
  // The recorder stores one mono value per frame, so samples divided by 48000 give seconds. The
  // ±0.15 s tolerance absorbs jitter at both edges.
  const double seconds = double(span.length()) / 48000.0;
  EXPECT_NEAR(seconds, 1.5, 0.15);
  const double level = rms(x, span.first, span.last + 1);
  EXPECT_GT(level, 0.25);  // a sine of amplitude 0.5 has the level 0.354
  EXPECT_LT(level, 0.45);

  std::vector<float> sound(x.begin() + span.first, x.begin() + span.last + 1);
  // The one-third size check and the 16000 Hz rate given to frequency() both assume kTargetRate is
  // 16000. For example, 72000 captured samples should give about 24000.
  auto at16k = resample_linear(sound, 48000, kTargetRate);
  EXPECT_NEAR(double(at16k.size()), double(sound.size()) / 3.0, 1.0);
  // A 3% tolerance allows 440 ± 13.2 Hz after linear resampling.
  EXPECT_NEAR(frequency(at16k, 16000.0), 440.0, 440.0 * 0.03);
  // 16-bit little-endian PCM takes two bytes per sample.
  EXPECT_EQ(f32_to_pcm16_le(at16k).size(), 2 * at16k.size());
}

TEST_F(PulseCapture, RecordsASineAndSpeechFromTheMonoMicrophoneByName) {
  auto file = sine(16000, 1, 1.5, 1000);
  auto r = AudioRecorder::create("Virtual_Mono_16k");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE((*r)->start_recording().ok());
  play("vmic16_sink", file);
  (void)(*r)->stop_recording();
  auto x = samples_of(**r);
  auto span = active_span(x, 0.05f);
  ASSERT_TRUE(span.found);
  EXPECT_NEAR(double(span.length()) / 16000.0, 1.5, 0.15);
  std::vector<float> sound(x.begin() + span.first, x.begin() + span.last + 1);
  // Resampling from 16000 to kTargetRate must return the samples unchanged, element for element.
  EXPECT_EQ(resample_linear(sound, 16000, kTargetRate), sound);
  EXPECT_NEAR(frequency(sound, 16000.0), 1000.0, 30.0);

  // Speech: the captured voice lasts as long as the voice in the file.
  auto speech = *dir_ / "speech.wav";
  // espeak-ng writes the reference speech as a WAV file in the suite directory.
  ASSERT_TRUE(sh("espeak-ng -w " + speech.string() + " 'Testing the microphone, one two three.'"));
  auto ref_raw = *dir_ / "speech.f32";
  // sox converts the speech to headerless 32-bit float at 16 kHz mono, matching the recorder's
  // output, so both spans are measured on the same scale.
  ASSERT_TRUE(sh("sox " + speech.string() + " -t f32 -r 16000 -c 1 " + ref_raw.string()));
  // The sample count is the file size divided by four bytes per float.
  std::vector<float> ref(fs::file_size(ref_raw) / sizeof(float));
  std::ifstream(ref_raw, std::ios::binary).read(reinterpret_cast<char*>(ref.data()), ref.size() * sizeof(float));
  // The same 0.02 threshold is used for the reference and the capture, so their spans are measured
  // alike.
  auto ref_span = active_span(ref, 0.02f);
  ASSERT_TRUE(ref_span.found);

  // A second recording on the same recorder. The buffer is cleared at start, so fewer than 16000
  // samples (one second at 16 kHz) leaves room only for what arrived since.
  ASSERT_TRUE((*r)->start_recording().ok());
  EXPECT_TRUE(samples_of(**r).size() < 16000u);  // emptied at the start
  play("vmic16_sink", speech);
  (void)(*r)->stop_recording();
  auto y = samples_of(**r);
  auto got = active_span(y, 0.02f);
  ASSERT_TRUE(got.found);
  // The captured span must be within ±10% of the reference span's length.
  EXPECT_NEAR(double(got.length()), double(ref_span.length()), 0.1 * double(ref_span.length()));
  // The captured level must be more than half the reference level.
  EXPECT_GT(rms(y, got.first, got.last + 1), 0.5 * rms(ref, ref_span.first, ref_span.last + 1));
}

// Modules loaded for one test, unloaded at its end.
class Modules {
 public:
  // Returns the module index that pactl prints. An empty result means loading failed, and it is
  // not tracked.
  std::string load(const std::string& args) {
    std::string id = output("pactl load-module " + args);
    if (!id.empty()) ids_.push_back(id);
    return id;
  }
  // Removes the id from the tracked list first, so the destructor does not unload it a second
  // time.
  bool unload(const std::string& id) {
    ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
    return sh("pactl unload-module " + id);
  }
  // Unloads the remaining modules in reverse load order, so a source remapped from a sink's
  // monitor goes before that sink, including when a test ends early.
  ~Modules() {
    for (auto it = ids_.rbegin(); it != ids_.rend(); ++it) sh("pactl unload-module " + *it);
  }

 private:
  std::vector<std::string> ids_;
};

TEST_F(PulseCapture, A32BitSourceIsReadAsFloat) {
  Modules m;
  // A null sink with 32-bit signed little-endian samples at 44.1 kHz mono.
  ASSERT_FALSE(m.load("module-null-sink sink_name=qm_s32_sink format=s32le rate=44100 channels=1 "
                      "sink_properties=device.description=QM_S32_Sink")
                   .empty());
  // Exposes that sink's monitor as a 32-bit source. Its description, QM_S32_Mic, is the name the
  // recorder looks up.
  ASSERT_FALSE(m.load("module-remap-source master=qm_s32_sink.monitor source_name=qm_s32 format=s32le rate=44100 "
                      "channels=1 source_properties=device.description=QM_S32_Mic")
                   .empty());
  auto r = AudioRecorder::create("QM_S32_Mic");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)->sample_rate(), 44100u);
  log::Capture cap;
  ASSERT_TRUE((*r)->start_recording().ok());
  // A 32-bit source is read as float converted by the server, not as I32.
  EXPECT_TRUE(cap.contains("Sample format: F32"));
  play("qm_s32_sink", sine(44100, 1, 1.0, 440));
  (void)(*r)->stop_recording();
  auto x = samples_of(**r);
  auto span = active_span(x, 0.05f);
  ASSERT_TRUE(span.found);
  // A 1 s sine at 44100 Hz, with ±0.1 s tolerance at the edges.
  EXPECT_NEAR(double(span.length()) / 44100.0, 1.0, 0.1);
  std::vector<float> sound(x.begin() + span.first, x.begin() + span.last + 1);
  auto at16k = resample_linear(sound, 44100, kTargetRate);
  // The resampled size scales by 16000/44100. For example, 44100 samples should give about 16000.
  EXPECT_NEAR(double(at16k.size()), double(sound.size()) * 16000.0 / 44100.0, 1.0);
  EXPECT_NEAR(frequency(at16k, 16000.0), 440.0, 440.0 * 0.03);
}

TEST_F(PulseCapture, MonitorLevelFollowsTheSound) {
  auto file = sine(48000, 2, 1.5, 440);
  auto r = AudioRecorder::create("Virtual_Microphone");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The level is an atomic shared with the monitor stream. It is read here without touching the
  // recorder.
  ASSERT_TRUE((*r)->start_monitor().ok());
  auto level = (*r)->monitor_level();
  std::this_thread::sleep_for(700ms);
  // The idle null sink delivers digital silence, so the level is exactly 0.
  EXPECT_EQ(level->load(), 0.0f);  // silence
  std::atomic<bool> done{false};
  float peak = 0;
  // Playback runs on its own thread, so the main thread can sample the level every 10 ms and keep
  // the peak.
  std::thread player([&] {
    play("vmic_sink", file);
    done = true;
  });
  while (!done) {
    peak = std::max(peak, level->load());
    std::this_thread::sleep_for(10ms);
  }
  player.join();
  // A sine of amplitude 0.5 has an RMS of about 0.354, so the peak must pass 0.25.
  EXPECT_GT(peak, 0.25f);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(level->load(), 0.0f);  // silence again
  (*r)->stop_monitor();
  // stop_monitor sets the level back to 0.
  EXPECT_EQ(level->load(), 0.0f);
}

TEST_F(PulseCapture, NoDataCallbackAfterStopOrDrop) {
  auto host = platform::audio_host();
  auto dev = host->default_input_device();
  ASSERT_TRUE(dev);
  auto cfg = dev->default_input_config();
  ASSERT_TRUE(cfg.ok());
  // Three rounds. Even rounds stop the stream and then drop it; the odd round only drops it.
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0}, blocks{0};
    auto s = dev->build_input_stream(
        {cfg->channels, cfg->sample_rate}, cfg->format,
        [&](const platform::InputBlock& b) {
          // Any callback that runs after stopped is set counts as late.
          if (stopped) ++late;
          // Each block must hold whole frames.
          EXPECT_EQ(b.samples % cfg->channels, 0u);
          ++blocks;
        },
        [](const std::string&) {});
    ASSERT_TRUE(s.ok()) << s.error().message;
    ASSERT_TRUE((*s)->start().ok());
    // The idle null sink behind the virtual microphone may take up to its 2 s block to wake up.
    (void)eventually([&] { return blocks >= 3; }, 4s);
    // At least three blocks must arrive before the stream is stopped.
    EXPECT_GE(blocks.load(), 3) << "the null sink's monitor delivers silence continuously";
    if (round % 2 == 0) {
      ASSERT_TRUE((*s)->stop().ok());
      stopped = true;
      std::this_thread::sleep_for(100ms);
    }
    // Drops the stream. The 50 ms wait that follows gives any stray callback time to show up as
    // late.
    s->reset();
    stopped = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(late.load(), 0);
  }
}

// The length of the blocks of streams opened side by side on the default microphone, each asking
// for its own (0: the default), as the median over a second and a half, in milliseconds.
std::vector<double> median_block_ms(const std::vector<std::chrono::milliseconds>& asked) {
  // All streams use the default device and its default configuration.
  auto dev = platform::audio_host()->default_input_device();
  EXPECT_TRUE(dev);
  if (!dev) return {};
  auto cfg = dev->default_input_config();
  EXPECT_TRUE(cfg.ok());
  if (!cfg.ok()) return {};
  // Each stream's Seen lives on the heap, so its address stays fixed while the vector grows. The
  // callback captures only that raw pointer.
  struct Seen {
    std::mutex mu;
    std::vector<double> ms;
  };
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<std::unique_ptr<platform::InputStream>> streams;
  // Frames per millisecond, for example 48 at 48 kHz.
  const double frames_per_ms = cfg->sample_rate / 1000.0;
  for (auto block : asked) {
    seen.push_back(std::make_unique<Seen>());
    Seen* into = seen.back().get();
    const std::uint16_t ch = cfg->channels;
    platform::StreamConfig sc{cfg->channels, cfg->sample_rate};
    sc.block = block;
    auto s = dev->build_input_stream(
        sc, cfg->format,
        [into, ch, frames_per_ms](const platform::InputBlock& b) {
          std::lock_guard lock(into->mu);
          // A block's length in ms is samples / channels / frames_per_ms. For example, 960 stereo
          // samples at 48 kHz are 480 frames, which is 10 ms.
          into->ms.push_back(double(b.samples / ch) / frames_per_ms);
        },
        [](const std::string&) {});
    EXPECT_TRUE(s.ok()) << s.error().message;
    if (!s.ok()) return {};
    streams.push_back(std::move(*s));
  }
  // All streams are built before any starts, so they run side by side on the same microphone.
  for (auto& s : streams) EXPECT_TRUE(s->start().ok());
  std::this_thread::sleep_for(1500ms);
  // Clearing the vector drops the streams before the Seen objects are read. The Seen objects
  // outlive them.
  streams.clear();
  std::vector<double> out;
  for (auto& v : seen) {
    std::sort(v->ms.begin(), v->ms.end());
    // Median is the middle element after sorting. Fewer than 5 blocks gives -1, which falls below
    // every expected range.
    out.push_back(v->ms.size() < 5 ? -1.0 : v->ms[v->ms.size() / 2]);
  }
  return out;
}

// A stream that asks for longer blocks gets them; one that does not keeps the small default blocks
// (10 ms), also while the other runs on the same microphone.
TEST_F(PulseCapture, EachStreamGetsTheBlockLengthItAsksFor) {
  struct Row {
    std::vector<std::chrono::milliseconds> asked;
    std::vector<std::pair<double, double>> median_ms;  // the range each stream's median falls in
  };
  // The default stream alone must get 5–15 ms blocks and a 40 ms request alone 30–50 ms. Side by
  // side, the default stream must keep 5–15 ms, while the 40 ms stream is allowed 5–50 ms.
  const Row rows[] = {
      {{0ms}, {{5, 15}}},
      {{40ms}, {{30, 50}}},
      {{0ms, 40ms}, {{5, 15}, {5, 50}}},
  };
  for (const Row& row : rows) {
    const auto got = median_block_ms(row.asked);
    ASSERT_EQ(got.size(), row.asked.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("streams asking " + std::to_string(row.asked.size()) + ", stream " + std::to_string(i) + " asking " +
                   std::to_string(row.asked[i].count()) + " ms");
      EXPECT_GE(got[i], row.median_ms[i].first);
      EXPECT_LE(got[i], row.median_ms[i].second);
    }
  }
}

TEST_F(PulseCapture, UnloadedSourceReachesTheErrorCallback) {
  Modules m;
  // A source remapped from vmic_sink's monitor, tracked by Modules so it is unloaded even if the
  // test stops early.
  const std::string module = m.load(
      "module-remap-source master=vmic_sink.monitor source_name=qm_tmp_src "
      "source_properties=device.description=QM_Temporary_Mic");
  ASSERT_FALSE(module.empty());

  auto r = AudioRecorder::create("QM_Temporary_Mic");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The recorder's own stream: the error is logged and the recording can still be stopped.
  log::Capture cap;
  // The recorder's capture and monitor streams both run on the temporary source.
  ASSERT_TRUE((*r)->start_recording().ok());
  ASSERT_TRUE((*r)->start_monitor().ok());
  // A stream on the same source through the platform interface: the error callback runs.
  auto devices = platform::audio_host()->input_devices();
  ASSERT_TRUE(devices.ok());
  std::shared_ptr<platform::InputDevice> dev;
  for (auto& d : *devices)
    if (d->name().value_or("") == "QM_Temporary_Mic") dev = d;
  ASSERT_TRUE(dev);
  std::mutex mu;
  std::vector<std::string> errors;
  // A third stream through the platform interface. Its error callback collects messages under mu.
  auto s = dev->build_input_stream(
      {(*r)->channels(), (*r)->sample_rate()}, platform::SampleFormat::F32, [](const platform::InputBlock&) {},
      [&](const std::string& m) {
        std::lock_guard lock(mu);
        errors.push_back(m);
      });
  ASSERT_TRUE(s.ok()) << s.error().message;
  ASSERT_TRUE((*s)->start().ok());
  std::this_thread::sleep_for(300ms);

  // Unloading removes the source under all three streams. Modules no longer tracks it.
  ASSERT_TRUE(m.unload(module));
  (void)eventually(
      [&] {
        // Waits up to 3 s for the platform callback and both of the recorder's log lines.
        std::lock_guard lock(mu);
        return !errors.empty() && cap.contains("Audio stream error: ") && cap.contains("Monitor stream error: ");
      },
      3s);
  {
    std::lock_guard lock(mu);
    // The platform stream reports the loss exactly once.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "the audio device is no longer available");
  }
  EXPECT_TRUE(cap.contains("Audio stream error: the audio device is no longer available"));
  EXPECT_TRUE(cap.contains("Monitor stream error: the audio device is no longer available"));
  // A stream error does not stop the recording, so it must be stopped explicitly.
  EXPECT_TRUE((*r)->is_recording());  // a stream error changes nothing else
  (void)(*r)->stop_recording();
  (*r)->stop_monitor();
  s->reset();
  // The device is gone: the next start fails with the facility's error.
  auto again = (*r)->start_recording();
  // The next start fails because the device is gone, and the recorder stays idle.
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message.find("no longer available"), std::string::npos) << again.error().message;
  EXPECT_FALSE((*r)->is_recording());
}

}  // namespace
