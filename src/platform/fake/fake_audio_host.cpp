/*
 * Simulates audio input devices and their streams in memory for tests. Each built stream shares a
 * FakeStreamCore among the FakeInputStream that owns it, the device's weak list and an optional
 * feeder thread. The core's mutex is held around every callback, so callbacks from the feeder,
 * deliver and raise_error never overlap, and none runs after the stream's destructor marks the
 * core dead. Each delivery is counted under the device's own mutex, waking wait_delivered.
 * FakeAudioHost holds the device list and the default.
 */
#include "platform/fake/fake_audio_host.h"

#include <algorithm>
#include <thread>

namespace qm::platform::fake {

// The feeder thread captures a raw pointer to this core, so it must end before the core goes: the
// stream's destructor joins it before its shared_ptr is released.
struct FakeStreamCore {
  std::mutex mu;  // held while a callback runs
  std::condition_variable cv;
  DataCallback on_data;
  ErrorCallback on_error;
  SampleFormat format = SampleFormat::F32;
  bool running = false;
  bool dead = false;
  std::thread feeder;
  // Weak, so a stream never keeps its device alive.
  std::weak_ptr<FakeInputDevice> device;

  // Runs the data callback if the stream is running; true if it ran.
  bool deliver_locked(const FakeBlock& block) {
    if (dead || !running || !on_data) return false;
    // The sample count is bytes over sample size: 8 bytes of F32 give 2 samples.
    InputBlock b{block.format, block.bytes.data(), block.samples()};
    on_data(b);
    return true;
  }
};

class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeStreamCore> core, std::optional<std::string> fail_start,
                  std::vector<FakeBlock> feed, std::chrono::milliseconds interval)
      : core_(std::move(core)), fail_start_(std::move(fail_start)), feed_(std::move(feed)), interval_(interval) {}

  // Marking dead under the lock and notifying wakes a feeder waiting out its interval at once, so
  // the join returns without waiting for the rest of the feed.
  ~FakeInputStream() override {
    {
      std::lock_guard lock(core_->mu);
      core_->dead = true;
      core_->running = false;
    }
    core_->cv.notify_all();
    if (core_->feeder.joinable()) core_->feeder.join();
  }

  Status start() override {
    // The start failure was copied when the stream was built, and leaves the stream not running.
    if (fail_start_) return Error(*fail_start_);
    std::lock_guard lock(core_->mu);
    if (core_->dead) return Error("stream is closed");
    core_->running = true;
    // At most one feeder per stream: after the first start the thread stays joinable, so a restart
    // after stop only sets running.
    if (!feed_.empty() && !core_->feeder.joinable()) {
      core_->feeder = std::thread([core = core_.get(), feed = std::move(feed_), interval = interval_] {
        for (const auto& block : feed) {
          std::unique_lock lock(core->mu);
          // Each block is preceded by a full interval; 3 blocks at 10 ms arrive at about 10, 20
          // and 30 ms.
          if (core->cv.wait_for(lock, interval, [&] { return core->dead; })) return;
          // A block falling due while the stream is stopped is skipped, neither held back nor
          // counted.
          if (!core->deliver_locked(block)) continue;
          // Unlocking first means the core and device mutexes are never held together here.
          lock.unlock();
          // The device may already be gone; then the delivery simply goes uncounted.
          if (auto dev = core->device.lock()) dev->count_delivery();
        }
      });
    }
    return {};
  }

  Status stop() override {
    std::lock_guard lock(core_->mu);
    // Stopping leaves the feeder thread alive; it keeps skipping blocks until the stream restarts
    // or dies.
    core_->running = false;
    return {};
  }

 private:
  std::shared_ptr<FakeStreamCore> core_;
  std::optional<std::string> fail_start_;
  std::vector<FakeBlock> feed_;
  std::chrono::milliseconds interval_;
};

FakeInputDevice::FakeInputDevice(std::string name, InputConfig config) : name_(std::move(name)), config_(config) {}

FakeInputDevice::~FakeInputDevice() = default;

Result<std::string> FakeInputDevice::name() const {
  std::lock_guard lock(mu_);
  if (fail_name_) return Error(*fail_name_);
  return name_;
}

Result<InputConfig> FakeInputDevice::default_input_config() const {
  std::lock_guard lock(mu_);
  if (fail_config_) return Error(*fail_config_);
  return config_;
}

Result<std::unique_ptr<InputStream>> FakeInputDevice::build_input_stream(const StreamConfig& config,
                                                                         SampleFormat format, DataCallback on_data,
                                                                         ErrorCallback on_error) {
  std::lock_guard lock(mu_);
  if (fail_build_) return Error(*fail_build_);
  auto core = std::make_shared<FakeStreamCore>();
  core->on_data = std::move(on_data);
  core->on_error = std::move(on_error);
  core->format = format;
  core->device = weak_from_this();
  // Dropped streams are forgotten: a long run builds many.
  std::erase_if(streams_, [](const std::weak_ptr<FakeStreamCore>& w) { return w.expired(); });
  streams_.push_back(core);
  ++built_;
  last_config_ = config;
  // The stream gets the fail_start, feed and interval current at build time; later changes reach
  // only streams built afterwards.
  std::unique_ptr<InputStream> s = std::make_unique<FakeInputStream>(core, fail_start_, feed_, feed_interval_);
  return s;
}

void FakeInputDevice::fail_name(std::optional<std::string> m) {
  std::lock_guard lock(mu_);
  fail_name_ = std::move(m);
}
void FakeInputDevice::fail_default_config(std::optional<std::string> m) {
  std::lock_guard lock(mu_);
  fail_config_ = std::move(m);
}
void FakeInputDevice::fail_build(std::optional<std::string> m) {
  std::lock_guard lock(mu_);
  fail_build_ = std::move(m);
}
void FakeInputDevice::fail_start(std::optional<std::string> m) {
  std::lock_guard lock(mu_);
  fail_start_ = std::move(m);
}
void FakeInputDevice::set_default_config(InputConfig c) {
  std::lock_guard lock(mu_);
  config_ = c;
}
void FakeInputDevice::set_feed(std::vector<FakeBlock> blocks, std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  feed_ = std::move(blocks);
  feed_interval_ = interval;
}

void FakeInputDevice::count_delivery() {
  {
    std::lock_guard lock(mu_);
    ++delivered_;
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  cv_.notify_all();
}

// The live cores are copied under the device mutex, which is released before callers lock each
// core.
std::vector<std::shared_ptr<FakeStreamCore>> FakeInputDevice::cores() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<FakeStreamCore>> out;
  for (const auto& w : streams_)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

void FakeInputDevice::deliver(const FakeBlock& block) {
  for (const auto& core : cores()) {
    bool ran;
    {
      std::lock_guard lock(core->mu);
      ran = core->deliver_locked(block);
    }
    // Counted only for streams that were running and had a data callback.
    if (ran) count_delivery();
  }
}

void FakeInputDevice::raise_error(const std::string& message) {
  for (const auto& core : cores()) {
    std::lock_guard lock(core->mu);
    // Errors reach stopped streams too; only dead ones are skipped.
    if (!core->dead && core->on_error) core->on_error(message);
  }
}

std::size_t FakeInputDevice::live_streams() const {
  std::size_t n = 0;
  for (const auto& core : cores()) {
    std::lock_guard lock(core->mu);
    if (!core->dead) ++n;
  }
  return n;
}

std::size_t FakeInputDevice::running_streams() const {
  std::size_t n = 0;
  for (const auto& core : cores()) {
    std::lock_guard lock(core->mu);
    if (!core->dead && core->running) ++n;
  }
  return n;
}

std::size_t FakeInputDevice::built_streams() const {
  std::lock_guard lock(mu_);
  return built_;
}

std::size_t FakeInputDevice::kept_streams() const {
  std::lock_guard lock(mu_);
  // Expired records are pruned only when a stream is built, so this can exceed live_streams until
  // the next build.
  return streams_.size();
}

std::size_t FakeInputDevice::delivered_blocks() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

std::optional<StreamConfig> FakeInputDevice::last_config() const {
  std::lock_guard lock(mu_);
  return last_config_;
}

bool FakeInputDevice::wait_delivered(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts deliveries across all streams, from the feeder threads and deliver alike.
  return cv_.wait_for(lock, timeout, [&] { return delivered_ >= n; });
}

Result<std::vector<std::shared_ptr<InputDevice>>> FakeAudioHost::input_devices() {
  std::lock_guard lock(mu_);
  if (fail_enumerate_) return Error(*fail_enumerate_);
  return std::vector<std::shared_ptr<InputDevice>>(devices_.begin(), devices_.end());
}

std::shared_ptr<InputDevice> FakeAudioHost::default_input_device() {
  std::lock_guard lock(mu_);
  return default_;
}

std::shared_ptr<FakeInputDevice> FakeAudioHost::add_device(std::string name, InputConfig config) {
  auto d = std::make_shared<FakeInputDevice>(std::move(name), config);
  std::lock_guard lock(mu_);
  devices_.push_back(d);
  // The first device added becomes the default only while set_default was never called, even with
  // nullptr; after the default is removed, the next device added takes its place.
  if (!default_chosen_ && !default_) default_ = d;
  return d;
}

void FakeAudioHost::remove_device(const std::shared_ptr<FakeInputDevice>& device) {
  std::lock_guard lock(mu_);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
  // Removing the default leaves none until another is added or chosen.
  if (default_ == device) default_ = nullptr;
}

void FakeAudioHost::set_default(std::shared_ptr<FakeInputDevice> device) {
  std::lock_guard lock(mu_);
  default_ = std::move(device);
  default_chosen_ = true;
}

void FakeAudioHost::fail_enumerate(std::optional<std::string> m) {
  std::lock_guard lock(mu_);
  fail_enumerate_ = std::move(m);
}

}  // namespace qm::platform::fake
