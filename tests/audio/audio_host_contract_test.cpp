// One contract, two audio hosts: the in-memory one, with microphones the test plays, and PulseAudio
// on the test desktop, with its virtual microphones fed through their sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/desktop.h"
#include "fixtures/eventually.h"
#include "fixtures/run_command.h"
#include "fixtures/test_dir.h"
#include "platform/audio_host.h"
#include "platform/fake/fake_audio_host.h"
#include "platform/linux/audio_pulse.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::platform::AudioHost;
using qm::platform::InputBlock;
using qm::platform::InputConfig;
using qm::platform::InputDevice;
using qm::platform::SampleFormat;
using qm::platform::StreamConfig;
using qm::platform::fake::FakeAudioHost;
using qm::platform::fake::FakeBlock;
using qm::platform::fake::FakeInputDevice;
using qm::testing::eventually;
using qm::testing::sh;

// The test desktop's microphones (scripts/desktop-env.sh); the first is the default.
constexpr const char* kStereo = "Virtual_Microphone";  // 48 kHz, 2 channels
constexpr const char* kMono = "Virtual_Mono_16k";      // 16 kHz, 1 channel
// A microphone a test plugs in and pulls out.
constexpr const char* kSpare = "QM_Contract_Mic";

// How each backend plays the world around the host: sound into a microphone, a microphone that
// comes and goes.
class Driver {
 public:
  // Each driver owns the one host the fixture tests against and plays the sound and device changes
  // the tests ask for.
  virtual ~Driver() = default;
  virtual std::shared_ptr<AudioHost> host() = 0;
  // Plays a sine of amplitude 0.5 into the microphone; returns when it has been played.
  virtual void play(const std::string& mic, std::chrono::milliseconds length) = 0;
  // A microphone named kSpare, as if plugged in (fed like kStereo).
  virtual void plug_spare() = 0;
  virtual void unplug_spare() = 0;
};

// Microphones that deliver a block every 10 ms from a thread of their own, as a real one does:
// silence, or the sine while one is played.
class FakeDriver final : public Driver {
 public:
  // Both microphones are added before the clock thread starts, so its first tick already sees
  // them.
  FakeDriver() {
    add(kStereo, {2, 48000, SampleFormat::F32, 0, 0});
    add(kMono, {1, 16000, SampleFormat::I16, 0, 0});
    clock_ = std::thread([this] { run(); });
  }
  // Setting quit_ under the mutex and then notifying makes the wait_for predicate true, so run()
  // leaves its loop. The join must come before any member is destroyed.
  ~FakeDriver() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    clock_.join();
  }

  std::shared_ptr<AudioHost> host() override { return host_; }

  void play(const std::string& mic, std::chrono::milliseconds length) override {
    {
      std::lock_guard lock(mu_);
      // The clock thread gives a sine to every block built before this instant and silence after
      // it; at() throws for a name that was never added.
      mics_.at(mic).playing_until = std::chrono::steady_clock::now() + length;
    }
    // Sleeping for the whole length keeps the Driver promise that play returns only once the sound
    // has been played.
    std::this_thread::sleep_for(length);
  }

  void plug_spare() override { add(kSpare, {2, 48000, SampleFormat::F32, 0, 0}); }

  // The map entry is erased first, so the clock stops delivering to the spare. The device is then
  // taken off the host's list, and every later configuration, build and start fails with the same
  // message. raise_error is what reaches an open stream's error callback, once.
  void unplug_spare() override {
    std::shared_ptr<FakeInputDevice> dev;
    {
      std::lock_guard lock(mu_);
      dev = mics_.at(kSpare).device;
      mics_.erase(kSpare);
    }
    const std::string gone = "the audio device is no longer available";
    host_->remove_device(dev);
    dev->fail_default_config(gone);
    dev->fail_build(gone);
    dev->fail_start(gone);
    dev->raise_error(gone);
  }

 private:
  struct Mic {
    std::shared_ptr<FakeInputDevice> device;
    InputConfig config;
    std::chrono::steady_clock::time_point playing_until;
    std::uint64_t frame = 0;
  };

  // add_device runs outside the lock; an existing entry of the same name is replaced with a fresh
  // frame count.
  void add(const std::string& name, InputConfig config) {
    auto dev = host_->add_device(name, config);
    std::lock_guard lock(mu_);
    mics_[name] = Mic{dev, config, {}, 0};
  }

  // 10 ms of the microphone's sound in its format.
  static FakeBlock block_of(Mic& m, bool sound) {
    // Ten milliseconds is one hundredth of the rate: 48000 gives 480 frames, or 960 interleaved
    // samples over 2 channels, and 16000 gives 160 frames of 1 channel.
    const std::size_t frames = m.config.sample_rate / 100;
    std::vector<float> x(frames * m.config.channels);
    // m.frame carries on across blocks, so the 440 Hz sine keeps its phase from one block to the
    // next.
    for (std::size_t f = 0; f < frames; ++f, ++m.frame) {
      const float v = sound ? 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(m.frame) /
                                              static_cast<float>(m.config.sample_rate))
                            : 0.0f;
      for (std::size_t c = 0; c < m.config.channels; ++c) x[f * m.config.channels + c] = v;
    }
    if (m.config.format == SampleFormat::F32) return FakeBlock::f32(x);
    std::vector<std::int16_t> s(x.size());
    // Scaling by 32767 turns 0.5 into 16383, which sample_at reads back as about 0.49995, inside
    // the test's 0.3 to 0.7 window.
    for (std::size_t i = 0; i < x.size(); ++i) s[i] = static_cast<std::int16_t>(x[i] * 32767.0f);
    return FakeBlock::i16(s);
  }

  void run() {
    std::unique_lock lock(mu_);
    // wait_for returns false when 10 ms pass with quit_ unset, so each pass of the loop is one
    // tick; it returns true once the destructor sets quit_.
    while (!cv_.wait_for(lock, 10ms, [&] { return quit_; })) {
      std::vector<std::pair<std::shared_ptr<FakeInputDevice>, FakeBlock>> due;
      const auto now = std::chrono::steady_clock::now();
      for (auto& [name, m] : mics_) due.emplace_back(m.device, block_of(m, now < m.playing_until));
      // The blocks are built under the lock but delivered without it, so play, add and
      // unplug_spare are not held up while data callbacks run.
      lock.unlock();
      for (auto& [dev, block] : due) dev->deliver(block);
      lock.lock();
    }
  }

  std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Mic> mics_;
  bool quit_ = false;
  std::thread clock_;
};

// The virtual microphones are fed by paplay into their sinks; the spare one is a source loaded for
// the test on the stereo microphone's sink.
class PulseDriver final : public Driver {
 public:
  // A non-empty module_ means a test left the spare source loaded; unloading it here keeps it from
  // outliving the test.
  ~PulseDriver() override {
    if (!module_.empty()) unplug_spare();
  }

  std::shared_ptr<AudioHost> host() override { return host_; }

  void play(const std::string& mic, std::chrono::milliseconds length) override {
    const bool mono = mic == kMono;
    const fs::path wav = dir_ / (mic + ".wav");
    // sox writes a 440 Hz sine at half volume in the microphone's own rate and channel count; a
    // 1000 ms length becomes "1.000000" seconds.
    ASSERT_TRUE(sh(std::string("sox -n -r ") + (mono ? "16000 -c 1 " : "48000 -c 2 ") + "'" + wav.string() +
                   "' synth " + std::to_string(length.count() / 1000.0) + " sine 440 vol 0.5"));
    // paplay plays the file into the sink whose monitor feeds the virtual microphone; a failed
    // ASSERT here leaves only play, not the test.
    ASSERT_TRUE(sh(std::string("paplay -d ") + (mono ? "vmic16_sink" : "vmic_sink") + " '" + wav.string() + "'"));
  }

  void plug_spare() override {
    // pactl prints the loaded module's index, which unplug_spare passes to unload-module; the
    // remapped source listens on the stereo microphone's sink, so it carries the same sound.
    module_ = qm::testing::output(std::string("pactl load-module module-remap-source master=vmic_sink.monitor "
                                              "source_name=qm_contract_src source_properties=device.description=") +
                                  kSpare);
    ASSERT_FALSE(module_.empty());
  }

  void unplug_spare() override {
    ASSERT_TRUE(sh("pactl unload-module " + module_));
    module_.clear();
  }

 private:
  std::shared_ptr<AudioHost> host_ = qm::platform::linux_backend::make_pulse_audio_host();
  qm::testing::TestDir dir_{"audio_contract"};
  std::string module_;
};

struct Backend {
  const char* name;
  // Returns the reason to skip this backend, or nothing when it can run.
  std::function<std::optional<std::string>()> missing;
  std::function<std::unique_ptr<Driver>()> make;
};
// Lets gtest name the parameter by its backend when it prints a test.
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

// What one stream delivered, as the capture thread saw it.
struct Capture {
  std::mutex mu;
  std::vector<std::string> problems;
  std::size_t blocks = 0;
  float peak = 0;
  std::atomic<bool> closed{false};  // set once the stream is stopped or dropped
  std::atomic<int> late{0};         // blocks delivered after that
  std::vector<std::string> errors;

  std::size_t block_count() {
    std::lock_guard lock(mu);
    return blocks;
  }
};

// Converts one sample to about -1..1: I16 divides by 32768, and U16 first moves its midpoint 32768
// to zero, so 49152 gives 0.5. Any other format reads as 0.
float sample_at(const InputBlock& b, std::size_t i) {
  switch (b.format) {
    case SampleFormat::I16:
      return static_cast<float>(b.as<std::int16_t>()[i]) / 32768.0f;
    case SampleFormat::U16:
      return (static_cast<float>(b.as<std::uint16_t>()[i]) - 32768.0f) / 32768.0f;
    case SampleFormat::F32:
      return b.as<float>()[i];
    default:
      return 0.0f;
  }
}

class AudioHostContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Skipping in SetUp leaves driver and host unset, and the test body does not run.
    if (auto why = GetParam().missing()) GTEST_SKIP() << *why;
    driver = GetParam().make();
    host = driver->host();
  }

  // Returns nullptr both when the list cannot be read and when no device has the name; a device
  // whose name cannot be read counts as unnamed.
  std::shared_ptr<InputDevice> device(const std::string& name) {
    auto all = host->input_devices();
    if (!all) return nullptr;
    for (auto& d : *all)
      if (d->name().value_or("") == name) return d;
    return nullptr;
  }

  // A stream on the device in its default configuration, reporting into cap.
  std::unique_ptr<qm::platform::InputStream> open(InputDevice& dev, Capture& cap) {
    auto cfg = dev.default_input_config();
    EXPECT_TRUE(cfg) << cfg.error().text();
    if (!cfg) return nullptr;
    // want is captured by value, because the data callback outlives this call; cap is captured by
    // reference and must outlive the stream, which is why each test declares cap before s.
    const InputConfig want = *cfg;
    auto s = dev.build_input_stream(
        StreamConfig{want.channels, want.sample_rate}, want.format,
        [&cap, want](const InputBlock& b) {
          std::lock_guard lock(cap.mu);
          // Blocks counted while closed is set are the ones delivered after stop or drop.
          if (cap.closed) ++cap.late;
          ++cap.blocks;
          if (b.format != want.format) cap.problems.emplace_back("a block of another format");
          // A block must hold whole frames: for 2 channels an odd sample count fails.
          if (b.samples % want.channels != 0) cap.problems.emplace_back("a block that is not whole frames");
          for (std::size_t i = 0; i < b.samples; ++i) cap.peak = std::max(cap.peak, std::fabs(sample_at(b, i)));
        },
        [&cap](const std::string& message) {
          std::lock_guard lock(cap.mu);
          cap.errors.push_back(message);
        });
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  std::unique_ptr<Driver> driver;
  std::shared_ptr<AudioHost> host;
};

TEST_P(AudioHostContract, DevicesHaveTheirNamesAndTheDefaultIsOneOfThem) {
  EXPECT_FALSE(host->name().empty());
  auto all = host->input_devices();
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> names;
  for (auto& d : *all) {
    auto n = d->name();
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_FALSE(n->empty());
    names.push_back(*n);
  }
  for (const char* want : {kStereo, kMono}) EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  auto def = host->default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name().value_or(""), kStereo);
}

TEST_P(AudioHostContract, DefaultConfigurationIsTheDevicesOwnAndAskedAfresh) {
  struct Row {
    const char* mic;
    std::uint16_t channels;
    std::uint32_t rate;
  };
  for (const Row& r : {Row{kStereo, 2, 48000}, Row{kMono, 1, 16000}}) {
    auto dev = device(r.mic);
    ASSERT_TRUE(dev) << r.mic;
    auto cfg = dev->default_input_config();
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->channels, r.channels) << r.mic;
    EXPECT_EQ(cfg->sample_rate, r.rate) << r.mic;
    EXPECT_TRUE(cfg->format == SampleFormat::I16 || cfg->format == SampleFormat::U16 ||
                cfg->format == SampleFormat::F32)
        << r.mic << ": " << qm::platform::sample_format_name(cfg->format);
    auto again = dev->default_input_config();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->debug_form(), cfg->debug_form());
  }
}

TEST_P(AudioHostContract, StartedStreamDeliversTheSoundInWholeFramesOfItsFormat) {
  for (const char* mic : {kStereo, kMono}) {
    SCOPED_TRACE(mic);
    auto dev = device(mic);
    ASSERT_TRUE(dev);
    Capture cap;
    auto s = open(*dev, cap);
    ASSERT_TRUE(s);
    std::this_thread::sleep_for(300ms);
    // A built but unstarted stream must not call its data callback.
    EXPECT_EQ(cap.block_count(), 0u);  // nothing before the start
    ASSERT_TRUE(s->start());
    // A new stream's first fraction of a second is silent.
    std::this_thread::sleep_for(600ms);
    driver->play(mic, 1000ms);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(s->stop());
    std::lock_guard lock(cap.mu);
    EXPECT_GT(cap.blocks, 10u);
    EXPECT_TRUE(cap.problems.empty()) << cap.problems.front();
    // The played sine has amplitude 0.5, so its peak must land near it; silence alone stays below
    // 0.3.
    EXPECT_GT(cap.peak, 0.3f);
    EXPECT_LT(cap.peak, 0.7f);
    EXPECT_TRUE(cap.errors.empty());
  }
}

TEST_P(AudioHostContract, NoDataCallbackAfterStopOrDropAndARestartResumes) {
  auto dev = host->default_input_device();
  ASSERT_TRUE(dev);
  Capture cap;
  auto s = open(*dev, cap);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->start());
  // An idle virtual microphone may take a couple of seconds to wake up.
  ASSERT_TRUE(eventually([&] { return cap.block_count() >= 3; }, 4s));
  ASSERT_TRUE(s->stop());
  // closed is set only after stop returns, so any block counted from here on is one the stream
  // delivered while stopped.
  cap.closed = true;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cap.late.load(), 0);

  cap.closed = false;
  const std::size_t before = cap.block_count();
  // The same stream must deliver again after a restart; before keeps the blocks counted so far out
  // of the three new ones.
  ASSERT_TRUE(s->start());
  EXPECT_TRUE(eventually([&] { return cap.block_count() >= before + 3; }, 4s));
  // Dropping the stream without stopping it is the second way of closing that must end delivery.
  s.reset();
  cap.closed = true;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cap.late.load(), 0);
}

TEST_P(AudioHostContract, UnpluggedMicrophoneReachesTheErrorCallbackAndLeavesTheList) {
  driver->plug_spare();
  std::shared_ptr<InputDevice> dev;
  // The spare may appear in the list only some time after it is plugged, so the lookup is polled.
  ASSERT_TRUE(eventually([&] { return (dev = device(kSpare)) != nullptr; }, 3s));
  Capture cap;
  auto s = open(*dev, cap);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->start());
  std::this_thread::sleep_for(300ms);

  driver->unplug_spare();
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(cap.mu);
        return !cap.errors.empty();
      },
      3s));
  {
    std::lock_guard lock(cap.mu);
    // The removal must be reported once, not once per attempted delivery.
    EXPECT_EQ(cap.errors.size(), 1u);
    EXPECT_FALSE(cap.errors.front().empty());
  }
  EXPECT_TRUE(eventually([&] { return device(kSpare) == nullptr; }, 3s));
  // The device that is gone says so: its configuration cannot be asked, a new stream cannot start.
  EXPECT_FALSE(dev->default_input_config());
  s.reset();
  auto again = dev->build_input_stream(
      {2, 48000}, SampleFormat::F32, [](const InputBlock&) {}, [](const std::string&) {});
  // Either building the stream or starting it must fail on the removed device.
  EXPECT_TRUE(!again || !(*again)->start());
}

// The pulse backend is skipped when no_pulse returns a reason; the name generator makes each test
// name end in the backend's name.
INSTANTIATE_TEST_SUITE_P(
    Backends, AudioHostContract,
    ::testing::Values(Backend{"fake", [] { return std::optional<std::string>(); },
                              []() -> std::unique_ptr<Driver> { return std::make_unique<FakeDriver>(); }},
                      Backend{"pulse", qm::testing::no_pulse,
                              []() -> std::unique_ptr<Driver> { return std::make_unique<PulseDriver>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The fake forgets the streams that were dropped: a long run of dictations builds many.
TEST(FakeAudioHost, DroppedStreamsAreNotKept) {
  FakeAudioHost host;
  auto dev = host.add_device("Mic", {1, 16000, SampleFormat::F32, 0, 0});
  auto kept = dev->build_input_stream({1, 16000}, SampleFormat::F32, [](const InputBlock&) {}, {});
  ASSERT_TRUE(kept);
  for (int i = 0; i < 1000; ++i) {
    auto s = dev->build_input_stream({1, 16000}, SampleFormat::F32, [](const InputBlock&) {}, {});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->start());
  }
  // The kept stream plus the thousand built in the loop gives 1001; each loop stream is dropped at
  // the end of its iteration.
  EXPECT_EQ(dev->built_streams(), 1001u);
  // At most two records stay for 1001 built streams: the live one and no more than one other.
  EXPECT_LE(dev->kept_streams(), 2u);
  EXPECT_EQ(dev->live_streams(), 1u);
}

}  // namespace
