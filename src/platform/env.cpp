#include "platform/env.h"

#include <atomic>

namespace qm::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

class NoDirs final : public DataDirs {
 public:
  std::optional<std::filesystem::path> local_data_base() override { return std::nullopt; }
  std::optional<std::filesystem::path> config_base() override { return std::nullopt; }
};

// Installed once at start-up (or by a test fixture) and then read from any thread.
std::shared_ptr<Clock>& clock_slot() {
  static auto* p = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *p;
}
std::shared_ptr<DataDirs>& dirs_slot() {
  static auto* p = new std::shared_ptr<DataDirs>(std::make_shared<NoDirs>());
  return *p;
}

}  // namespace

std::shared_ptr<Clock> clock() { return std::atomic_load(&clock_slot()); }
void set_clock(std::shared_ptr<Clock> c) {
  std::atomic_store(&clock_slot(), c ? std::move(c) : std::make_shared<SystemClock>());
}
std::shared_ptr<DataDirs> data_dirs() { return std::atomic_load(&dirs_slot()); }
void set_data_dirs(std::shared_ptr<DataDirs> d) {
  std::atomic_store(&dirs_slot(), d ? std::move(d) : std::make_shared<NoDirs>());
}

}  // namespace qm::platform
