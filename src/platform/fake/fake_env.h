// In-memory clock and folders for tests.
#pragma once

#include <mutex>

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
  void set_unix(double seconds) {
    set(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds))));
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
