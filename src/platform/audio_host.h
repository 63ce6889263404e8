// Platform seam: the audio input facility. Input devices by name, the default input device and its
// default configuration, and input streams that hand interleaved blocks to a data callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "U16", "F32", ...
std::string_view sample_format_name(SampleFormat f);
std::size_t sample_format_bytes(SampleFormat f);

// What a device proposes for input when nothing is asked for.
struct InputConfig {
  std::uint16_t channels = 1;  // at least 1
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  // Buffer size range in frames the device accepts; 0 and 0 when the facility does not say.
  std::uint32_t min_buffer_frames = 0;
  std::uint32_t max_buffer_frames = 0;

  // { channels: 2, sample_rate: 48000, buffer_size: 0..0, sample_format: F32 }
  std::string debug_form() const;
};

// What a stream is opened with.
struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 0;
  // The length of audio each delivered block holds, where the facility can do it; 0: its default
  // (small blocks, for the lowest latency).
  std::chrono::milliseconds block{0};
};

// One delivered block: interleaved samples of the stream's format, whole frames.
struct InputBlock {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;  // aligned for the format
  std::size_t samples = 0;     // count of samples (not frames, not bytes)

  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};

// Runs on the facility's capture thread; must not block, must not call back into the stream.
using DataCallback = std::function<void(const InputBlock&)>;
// Runs on the facility's thread when the stream fails (device gone, server gone, ...).
using ErrorCallback = std::function<void(const std::string& message)>;

// A built input stream. Dropping the handle stops the capture: once the destructor (or stop) has
// returned, no callback of this stream runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status start() = 0;
  virtual Status stop() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // The name a user sees and picks.
  virtual Result<std::string> name() const = 0;
  // Asked afresh on every call (a device that went away answers with an error).
  virtual Result<InputConfig> default_input_config() const = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                  DataCallback on_data, ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::string name() const = 0;
  // The input-capable devices, in the host's order.
  virtual Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
  // The system's default input device; nullptr when there is none (or the facility cannot tell).
  virtual std::shared_ptr<InputDevice> default_input_device() = 0;
};

// Process-wide instance, installed at start-up (or by a test). Until one is installed: a host with
// no devices whose enumeration fails.
std::shared_ptr<AudioHost> audio_host();
void set_audio_host(std::shared_ptr<AudioHost> host);

}  // namespace qm::platform
