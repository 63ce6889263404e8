// An audio host in memory, for tests: devices with a name and a default configuration, failures
// injectable at every step, and streams that push given blocks from a thread of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_host.h"

namespace qm::platform::fake {

// Interleaved samples of one format.
struct FakeBlock {
  SampleFormat format = SampleFormat::F32;
  std::vector<unsigned char> bytes;

  template <class T>
  static FakeBlock of(SampleFormat f, const std::vector<T>& samples) {
    FakeBlock b{f, std::vector<unsigned char>(samples.size() * sizeof(T))};
    if (!samples.empty()) std::memcpy(b.bytes.data(), samples.data(), b.bytes.size());
    return b;
  }
  static FakeBlock i16(const std::vector<std::int16_t>& s) { return of(SampleFormat::I16, s); }
  static FakeBlock u16(const std::vector<std::uint16_t>& s) { return of(SampleFormat::U16, s); }
  static FakeBlock f32(const std::vector<float>& s) { return of(SampleFormat::F32, s); }
  static FakeBlock i32(const std::vector<std::int32_t>& s) { return of(SampleFormat::I32, s); }
  std::size_t samples() const { return bytes.size() / sample_format_bytes(format); }
};

struct FakeStreamCore;

class FakeInputDevice final : public InputDevice, public std::enable_shared_from_this<FakeInputDevice> {
 public:
  FakeInputDevice(std::string name, InputConfig config);
  ~FakeInputDevice() override;

  Result<std::string> name() const override;
  Result<InputConfig> default_input_config() const override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                          DataCallback on_data, ErrorCallback on_error) override;

  // Failures: a message makes the step fail with it; nullopt makes it succeed again.
  void fail_name(std::optional<std::string> message);
  void fail_default_config(std::optional<std::string> message);
  void fail_build(std::optional<std::string> message);
  void fail_start(std::optional<std::string> message);
  void set_default_config(InputConfig config);

  // Blocks that every stream started afterwards pushes from its own thread, one per interval.
  void set_feed(std::vector<FakeBlock> blocks, std::chrono::milliseconds interval);
  // Hands a block to every running stream, on the calling thread.
  void deliver(const FakeBlock& block);
  // Reports a stream error to every live stream.
  void raise_error(const std::string& message);

  std::size_t live_streams() const;      // built and not yet dropped
  std::size_t running_streams() const;   // started and not stopped or dropped
  std::size_t built_streams() const;     // ever built
  std::size_t kept_streams() const;      // records of streams the device holds (dropped ones go)
  std::size_t delivered_blocks() const;  // data callbacks run, all streams
  std::optional<StreamConfig> last_config() const;
  // Waits until the data callbacks have run at least n times in all.
  bool wait_delivered(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  friend struct FakeStreamCore;
  friend class FakeInputStream;
  std::vector<std::shared_ptr<FakeStreamCore>> cores() const;
  void count_delivery();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string name_;
  InputConfig config_;
  std::optional<std::string> fail_name_, fail_config_, fail_build_, fail_start_;
  std::vector<FakeBlock> feed_;
  std::chrono::milliseconds feed_interval_{10};
  std::vector<std::weak_ptr<FakeStreamCore>> streams_;
  std::size_t built_ = 0;
  std::size_t delivered_ = 0;
  std::optional<StreamConfig> last_config_;
};

class FakeAudioHost final : public AudioHost {
 public:
  std::string name() const override { return "Fake"; }
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override;
  std::shared_ptr<InputDevice> default_input_device() override;

  // Appends a device; the first one added becomes the default unless another is chosen.
  std::shared_ptr<FakeInputDevice> add_device(std::string name, InputConfig config);
  void remove_device(const std::shared_ptr<FakeInputDevice>& device);
  void set_default(std::shared_ptr<FakeInputDevice> device);  // nullptr: no default device
  void fail_enumerate(std::optional<std::string> message);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeInputDevice>> devices_;
  std::shared_ptr<FakeInputDevice> default_;
  bool default_chosen_ = false;
  std::optional<std::string> fail_enumerate_;
};

}  // namespace qm::platform::fake
