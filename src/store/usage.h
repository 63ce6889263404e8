// "usage.json": the usage counters with the count of the current UTC day. Never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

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
// The counters from the text of a file, and the text of the file for counters (no disk access).
Result<UsageStats> parse_usage(std::string_view text);
std::string usage_file_text(const UsageStats& stats);
std::string usage_to_compact_json(const UsageStats& stats);

}  // namespace qm::store
