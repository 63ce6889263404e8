/*
 * Builds the store's file paths under the local data folder afresh on each call, and turns the
 * platform clock into whole Unix seconds and a UTC day number that the usage counters compare.
 */
#include "store/paths.h"

#include <chrono>

#include "platform/env.h"

namespace qm::store {

std::filesystem::path local_data_dir() {
  auto base = platform::data_dirs()->local_data_base();
  if (!base) return ".";
  return *base / kAppIdentifier;
}

std::filesystem::path settings_path() {
  return local_data_dir() / "settings.json";
}
std::filesystem::path history_path() {
  return local_data_dir() / "history.json";
}
std::filesystem::path usage_path() {
  return local_data_dir() / "usage.json";
}
std::filesystem::path logs_dir() {
  return local_data_dir() / "logs";
}

std::uint64_t unix_now() {
  auto since = platform::clock()->now().time_since_epoch();
  // Truncation towards zero drops the fraction; anything before 1970 reads 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (since.count() < 0 || secs < 0) return 0;
  return static_cast<std::uint64_t>(secs);
}

// Integer division by the seconds of a day: 90000 seconds gives day 1, and every moment inside one
// UTC day gives the same number.
std::uint64_t current_day() {
  return unix_now() / 86400;
}

}  // namespace qm::store
