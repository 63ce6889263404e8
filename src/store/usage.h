// "usage.json": the usage counters with the count of the current UTC day. Never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qm::store {

struct UsageStats {
  std::uint32_t totalTranscriptions = 0;
  std::uint32_t todayTranscriptions = 0;
  std::uint64_t todayDay = 0;
  std::uint64_t totalCharacters = 0;
  std::uint64_t totalDurationSecs = 0;

  bool operator==(const UsageStats&) const = default;
};

UsageStats load_usage(const std::filesystem::path& path);
void record_usage(const std::filesystem::path& path, std::uint64_t characters, std::uint64_t seconds);
// The day rule of "get_usage": a stored day other than today answers todayTranscriptions 0.
UsageStats usage_for_today(const std::filesystem::path& path);
std::string usage_to_compact_json(const UsageStats& stats);

}  // namespace qm::store
