// Where the three JSON files live, and the two clock functions of the stores.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qm::store {

inline constexpr const char* kAppIdentifier = "dev.quillmoran.app";

// The local data folder joined with the identifier, or "." when the platform names none.
// Worked out afresh at every call; reads and creates nothing.
std::filesystem::path local_data_dir();
std::filesystem::path settings_path();
std::filesystem::path history_path();
std::filesystem::path usage_path();
std::filesystem::path logs_dir();

// Whole seconds since 1970-01-01 UTC (0 before that); the UTC day number.
std::uint64_t unix_now();
std::uint64_t current_day();

}  // namespace qm::store
