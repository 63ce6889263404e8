/*
 * Keeps the process-wide Clock and DataDirs in slots. Until one is set, the clock reads the system
 * clock and the folders are unknown.
 */
#include "platform/env.h"

#include "platform/slot.h"

namespace qm::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

class NoDirs final : public DataDirs {
 public:
  // Both folder queries answer nullopt, so callers must handle an unknown folder.
  std::optional<std::filesystem::path> local_data_base() override { return std::nullopt; }
  std::optional<std::filesystem::path> config_base() override { return std::nullopt; }
};

using ClockSlot = ProcessSlot<Clock, SystemClock>;
using DirsSlot = ProcessSlot<DataDirs, NoDirs>;

}  // namespace

std::shared_ptr<Clock> clock() {
  return ClockSlot::get();
}
void set_clock(std::shared_ptr<Clock> c) {
  ClockSlot::set(std::move(c));
}
std::shared_ptr<DataDirs> data_dirs() {
  return DirsSlot::get();
}
void set_data_dirs(std::shared_ptr<DataDirs> d) {
  DirsSlot::set(std::move(d));
}

}  // namespace qm::platform
