// Platform seam: the clock and the per-user folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace qm::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
};

class DataDirs {
 public:
  virtual ~DataDirs() = default;
  // The user's local application-data folder (not yet joined with the identifier), if known.
  virtual std::optional<std::filesystem::path> local_data_base() = 0;
  // The user's configuration folder (not yet joined with the identifier), if known.
  virtual std::optional<std::filesystem::path> config_base() = 0;
};

// Process-wide instances. Until one is installed: the system clock, and no folders.
std::shared_ptr<Clock> clock();
void set_clock(std::shared_ptr<Clock> c);
std::shared_ptr<DataDirs> data_dirs();
void set_data_dirs(std::shared_ptr<DataDirs> d);

}  // namespace qm::platform
