// "history.json": every transcript with its length and time, oldest first. Never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm::store {

struct HistoryEntry {
  std::uint64_t id = 0;
  std::string text;
  double durationSecs = 0.0;
  std::uint64_t createdAt = 0;

  bool operator==(const HistoryEntry&) const = default;
};

std::vector<HistoryEntry> load_history(const std::filesystem::path& path);
void save_history(const std::vector<HistoryEntry>& entries, const std::filesystem::path& path);
void add_history_entry(const std::filesystem::path& path, std::string_view text, double duration_secs);
void remove_history_entry(const std::filesystem::path& path, std::uint64_t id);
// As save_history and remove_history_entry, but a change that could not be made is reported: the
// text of the failed read (the file exists but cannot be read) or of the failed write.
Status save_history_checked(const std::vector<HistoryEntry>& entries, const std::filesystem::path& path);
Status remove_history_entry_checked(const std::filesystem::path& path, std::uint64_t id);
void prune_history(const std::filesystem::path& path, std::uint64_t max_age_secs);
std::uint64_t retention_seconds(std::string_view retention);

// The entries from the text of a file, and the text of the file for entries (no disk access).
Result<std::vector<HistoryEntry>> parse_history(std::string_view text);
std::string history_file_text(const std::vector<HistoryEntry>& entries);

// Compact JSON array of the entries in the given order (the command reverses first).
std::string history_to_compact_json(const std::vector<HistoryEntry>& entries);

}  // namespace qm::store
