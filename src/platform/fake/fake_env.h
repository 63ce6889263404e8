// In-memory clock and folders for tests.
#pragma once

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/env.h"

namespace qm::platform::fake {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point t = std::chrono::system_clock::now()) : t_(t) {}
  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  // Seconds since 1970. The clock counts nanoseconds in 64 bits (about 292 years either side): a time
  // it cannot hold is refused, not converted (which would be undefined).
  void set_unix(double seconds) {
    using Ticks = std::chrono::system_clock::duration;
    const std::chrono::duration<double, Ticks::period> ticks = std::chrono::duration<double>(seconds);
    const double limit = std::ldexp(1.0, std::numeric_limits<Ticks::rep>::digits);
    if (!(ticks.count() >= -limit && ticks.count() < limit))
      throw std::out_of_range("FakeClock::set_unix: " + std::to_string(seconds) + " s is out of the clock's range");
    set(std::chrono::system_clock::time_point(Ticks(static_cast<Ticks::rep>(ticks.count()))));
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point t_;
};

class FakeDirs final : public DataDirs {
 public:
  FakeDirs(std::optional<std::filesystem::path> data, std::optional<std::filesystem::path> config)
      : data_(std::move(data)), config_(std::move(config)) {}
  std::optional<std::filesystem::path> local_data_base() override { return data_; }
  std::optional<std::filesystem::path> config_base() override { return config_; }

 private:
  std::optional<std::filesystem::path> data_, config_;
};

}  // namespace qm::platform::fake
