/*
 * Opens one input device and runs up to two streams on it: a capture stream whose callback
 * downmixes each block to mono, appends it to a shared sample buffer and hands it to an optional
 * waveform sink, and a monitor stream whose callback only stores the block's RMS level in a shared
 * atomic. create picks the device and fixes the channel count and rate. start_recording and
 * start_monitor each re-read the device's default sample format and build a callback for the
 * matching sample type through open_stream. The buffer, level and sink are held by shared
 * pointers, and each callback captures its own copies of them.
 */
#include "audio/recorder.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "audio/downmix.h"
#include "common/log.h"
#include "common/names.h"
#include "platform/app_handle.h"
#include "platform/audio_host.h"

namespace qm::audio {

using platform::InputBlock;
using platform::SampleFormat;

namespace {

// Capacity kept from one recording to the next; a longer recording's memory is released at the
// next start.
constexpr std::uint32_t kKeptSeconds = 30;

// Mono values a capture callback keeps ready without allocating on the capture thread.
constexpr std::size_t kScratchReserve = 48000;

// The scratch vector is reserved here, off the capture thread, and moved into the mutable lambda,
// so each block of up to 48000 mono values reuses that storage; only a larger block makes resize
// allocate.
template <class T>
platform::DataCallback make_capture_callback(SampleFormat format, SharedSampleBuffer buffer, std::uint16_t channels,
                                             std::shared_ptr<const WaveformSink> sink) {
  std::vector<float> scratch;
  scratch.reserve(kScratchReserve);
  return [format, buffer = std::move(buffer), channels, sink = std::move(sink),
          scratch = std::move(scratch)](const InputBlock& block) mutable {
    // Blocks in another format than the stream was opened for, or with no samples, are dropped
    // without touching the buffer or the sink.
    if (block.format != format || block.samples == 0) return;
    const auto in = block.as<T>();
    // Example: 960 interleaved stereo samples give 480 mono values; a 961st sample adds one more
    // value, its single sample divided by 2.
    scratch.resize(mono_length(in.size(), channels));
    downmix_into(in, channels, scratch.data());
    {
      std::lock_guard lock(buffer->mu);
      buffer->samples.insert(buffer->samples.end(), scratch.begin(), scratch.end());
    }
    // The sink runs outside the buffer's lock, so the polling copy never waits for it.
    if (sink && *sink) (*sink)(std::span<const float>(scratch));
  };
}

// Keeps no samples: each block overwrites the level with its RMS. Relaxed ordering is enough
// because only the latest value is read and nothing else is published with it.
template <class T>
platform::DataCallback make_monitor_callback(SampleFormat format, SharedLevel level, std::uint16_t channels) {
  return [format, level = std::move(level), channels](const InputBlock& block) {
    if (block.format != format) return;
    level->store(block_rms(block.as<T>(), channels), std::memory_order_relaxed);
  };
}

void on_capture_stream_error(const std::string& message) {
  log::error(log::kRecorder, "Audio stream error: {}", log::esc(message));
}

void on_monitor_stream_error(const std::string& message) {
  log::error(log::kRecorder, "Monitor stream error: {}", log::esc(message));
}

Error unsupported(SampleFormat f) {
  return Error("Unsupported sample format: " + std::string(platform::sample_format_name(f)));
}

// Builds and starts a stream of the device's format; make(std::type_identity<T>{}) gives the data
// callback for samples of type T.
template <class MakeCallback>
Result<std::unique_ptr<platform::InputStream>> open_stream(platform::InputDevice& device,
                                                           const platform::StreamConfig& config, SampleFormat format,
                                                           MakeCallback make, platform::ErrorCallback on_error,
                                                           const char* start_failed) {
  // The format decides T, so that block.as<T>() in the callback reads samples of the type the
  // stream delivers; any other format is an error before a stream is built.
  platform::DataCallback cb;
  switch (format) {
    case SampleFormat::I16:
      cb = make(std::type_identity<std::int16_t>{});
      break;
    case SampleFormat::U16:
      cb = make(std::type_identity<std::uint16_t>{});
      break;
    case SampleFormat::F32:
      cb = make(std::type_identity<float>{});
      break;
    default:
      return unsupported(format);
  }
  auto stream = device.build_input_stream(config, format, std::move(cb), std::move(on_error));
  if (!stream.ok()) return std::move(stream).error();
  auto started = (*stream)->start();
  // A stream that was built but failed to start is destroyed here, so the caller never receives a
  // stream that is not running; the start error is wrapped under the caller's message.
  if (!started.ok()) {
    stream->reset();
    return Error(start_failed, started.error());
  }
  return std::move(*stream);
}

}  // namespace

// level starts at 0 and stop_monitor sets it back to 0; sink stays null until set_waveform_sink is
// called.
struct AudioRecorder::Impl {
  std::shared_ptr<platform::InputDevice> device;
  platform::StreamConfig config;
  std::unique_ptr<platform::InputStream> capture_stream;
  std::unique_ptr<platform::InputStream> monitor_stream;
  SharedSampleBuffer buffer = std::make_shared<SampleBuffer>();
  SharedLevel level = std::make_shared<std::atomic<float>>(0.0f);
  std::shared_ptr<const WaveformSink> sink;
  bool recording = false;
};

AudioRecorder::AudioRecorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops a running recording first, which logs its length, then drops both streams.
AudioRecorder::~AudioRecorder() {
  if (impl_->recording) (void)stop_recording();
  impl_->capture_stream.reset();
  impl_->monitor_stream.reset();
}

Result<std::unique_ptr<AudioRecorder>> AudioRecorder::create(const std::optional<std::string>& device_name) {
  auto host = platform::audio_host();
  log::info(log::kRecorder, "Audio host: {}", host->name());

  std::shared_ptr<platform::InputDevice> device;
  // With a name, the first device whose name reads successfully and matches exactly is taken;
  // devices whose name fails to read are skipped. A failed enumeration and no match are both
  // errors.
  if (device_name) {
    auto devices = host->input_devices();
    if (!devices.ok()) return Error("Failed to enumerate input devices", std::move(devices).error());
    for (auto& d : *devices) {
      auto n = d->name();
      if (n.ok() && *n == *device_name) {
        device = d;
        break;
      }
    }
    if (!device) return Error("Device '" + *device_name + "' not found");
  } else {
    device = host->default_input_device();
    if (!device) return Error("No default input device found");
  }

  auto name = device->name();
  if (!name.ok()) return std::move(name).error();
  log::info(log::kRecorder, "Input device: {}", log::esc(*name));

  auto cfg = device->default_input_config();
  if (!cfg.ok()) return Error("Failed to get default input config", std::move(cfg).error());
  if (log::enabled(log::kRecorder, spdlog::level::debug))
    log::debug(log::kRecorder, "Device default config: {}", cfg->debug_form());

  auto impl = std::make_unique<Impl>();
  impl->device = std::move(device);
  // A device reporting 0 channels is stored as mono.
  impl->config.channels = std::max<std::uint16_t>(cfg->channels, 1);
  impl->config.sample_rate = cfg->sample_rate;
  log::info(log::kRecorder, "Recording config: {} ch, {} Hz", impl->config.channels, impl->config.sample_rate);
  return std::unique_ptr<AudioRecorder>(new AudioRecorder(std::move(impl)));
}

Status AudioRecorder::start_recording() {
  auto& m = *impl_;
  if (m.recording) {
    log::warn(log::kRecorder, "Already recording");
    return {};
  }

  std::vector<float> released;
  {
    std::lock_guard lock(m.buffer->mu);
    // Capacity above 30 seconds at the recorder's rate is given up by swapping the storage into a
    // local. At 48000 Hz that is anything beyond 1440000 floats. Smaller storage is only cleared
    // and keeps its capacity for the next recording.
    const std::size_t keep = static_cast<std::size_t>(m.config.sample_rate) * kKeptSeconds;
    if (m.buffer->samples.capacity() > keep) released.swap(m.buffer->samples);
    m.buffer->samples.clear();
  }
  released = {};  // freed outside the lock

  // The sample format is read again at each start, while channels and rate stay as create fixed
  // them.
  auto cfg = m.device->default_input_config();
  if (!cfg.ok()) return std::move(cfg).error();
  log::info(log::kRecorder, "Sample format: {}", platform::sample_format_name(cfg->format));

  const auto format = cfg->format;
  const auto ch = m.config.channels;
  auto make = [&]<class T>(std::type_identity<T>) { return make_capture_callback<T>(format, m.buffer, ch, m.sink); };
  auto stream = open_stream(*m.device, m.config, format, make, on_capture_stream_error, "Failed to start audio stream");
  if (!stream.ok()) return std::move(stream).error();
  // recording is set only after the new stream has started, so a failed start leaves the recorder
  // not recording and the previous state untouched.
  m.capture_stream.reset();
  m.capture_stream = std::move(*stream);
  m.recording = true;
  log::info(log::kRecorder, "Recording started");
  return {};
}

std::size_t AudioRecorder::stop_recording() {
  auto& m = *impl_;
  if (!m.recording) {
    log::warn(log::kRecorder, "Not recording");
    return 0;
  }
  m.capture_stream.reset();  // no callback runs after this
  m.recording = false;

  // n counts mono values, one per frame, not interleaved samples.
  std::size_t n;
  {
    std::lock_guard lock(m.buffer->mu);
    n = m.buffer->samples.size();
  }
  const float rate = static_cast<float>(m.config.sample_rate);
  // A rate of 0 logs a duration of 0 instead of dividing by zero. Example: 96000 values at 48000
  // Hz log 2.00s.
  const float duration = rate > 0.0f ? static_cast<float>(n) / rate : 0.0f;
  log::info(log::kRecorder, "Recording stopped: {} samples, {:.2f}s, {} Hz", n, duration, m.config.sample_rate);
  return n;
}

bool AudioRecorder::is_recording() const {
  return impl_->recording;
}
SharedSampleBuffer AudioRecorder::sample_buffer() const {
  return impl_->buffer;
}
std::uint32_t AudioRecorder::sample_rate() const {
  return impl_->config.sample_rate;
}
std::uint16_t AudioRecorder::channels() const {
  return impl_->config.channels;
}

void AudioRecorder::set_waveform_sink(WaveformSink sink) {
  impl_->sink = std::make_shared<const WaveformSink>(std::move(sink));
}

Status AudioRecorder::start_monitor() {
  auto& m = *impl_;
  // A second call while a monitor stream exists does nothing and succeeds.
  if (m.monitor_stream) return {};
  auto level = m.level;
  auto cfg = m.device->default_input_config();
  if (!cfg.ok()) return std::move(cfg).error();

  const auto format = cfg->format;
  const auto ch = m.config.channels;
  auto make = [&]<class T>(std::type_identity<T>) { return make_monitor_callback<T>(format, level, ch); };
  // A copy of the config with the longer monitor block, so the capture stream's configuration is
  // unchanged.
  platform::StreamConfig config = m.config;
  config.block = kMonitorBlock;
  auto stream = open_stream(*m.device, config, format, make, on_monitor_stream_error, "Failed to start monitor stream");
  if (!stream.ok()) return std::move(stream).error();
  m.monitor_stream = std::move(*stream);
  log::info(log::kRecorder, "Mic monitoring started");
  return {};
}

void AudioRecorder::stop_monitor() {
  // With no monitor stream, only the level reset and the log happen. The level is zeroed after the
  // stream is gone.
  impl_->monitor_stream.reset();
  impl_->level->store(0.0f);
  log::info(log::kRecorder, "Mic monitoring stopped");
}

SharedLevel AudioRecorder::monitor_level() const {
  return impl_->level;
}

Result<std::vector<std::string>> list_input_device_names() {
  auto host = platform::audio_host();
  auto devices = host->input_devices();
  if (!devices.ok()) return Error("Failed to enumerate input devices", std::move(devices).error());
  std::vector<std::string> names;
  // Devices whose name cannot be read are left out instead of failing the whole list.
  for (auto& d : *devices)
    if (auto n = d->name(); n.ok()) names.push_back(std::move(*n));
  return names;
}

// The counter lives in a shared State, so copies of the returned sink share one count. With
// kInterval 3, blocks 3, 6, 9 and so on are sent. Example: a 480-value block sends the values at
// 0, 20, …, 460, which is 24 values. Non-finite values are sent as 0, the window is checked before
// every emit, and a failed emit is ignored.
WaveformSink make_emit_audio_level(std::shared_ptr<platform::AppHandle> app) {
  struct State {
    std::shared_ptr<platform::AppHandle> app;
    std::uint64_t counter = 0;
  };
  constexpr std::uint64_t kInterval = 3;
  constexpr std::size_t kStep = 20;
  auto st = std::make_shared<State>();
  st->app = std::move(app);
  return [st](std::span<const float> block) {
    ++st->counter;
    if (st->counter % kInterval != 0) return;
    std::vector<float> values;
    values.reserve((block.size() + kStep - 1) / kStep);
    for (std::size_t i = 0; i < block.size(); i += kStep) values.push_back(finite_or_zero(block[i]));
    if (values.empty() || !st->app) return;
    if (!st->app->has_window(names::kOverlayWindow)) return;
    (void)st->app->emit_via(names::kOverlayWindow, names::kEventAudioData, nlohmann::json(values));
  };
}

}  // namespace qm::audio
