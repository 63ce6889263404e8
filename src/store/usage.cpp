/*
 * Reads and writes the usage counters file and bumps it once per transcription. record_usage holds
 * the path's lock across load, change and replace, so counts from this process are not lost
 * between callers; plain reads go through load_or_default and need no lock. usage_for_today
 * applies the day rule to the answer only.
 */
#include "store/usage.h"

#include <array>

#include "store/file_io.h"
#include "store/json_text.h"
#include "store/paths.h"

namespace qm::store {
namespace {

std::string write_record(const UsageStats& s, bool pretty) {
  json::Writer w(pretty);
  w.begin_object();
  w.key("totalTranscriptions");
  w.u64(s.totalTranscriptions);
  w.key("todayTranscriptions");
  w.u64(s.todayTranscriptions);
  w.key("todayDay");
  w.u64(s.todayDay);
  w.key("totalCharacters");
  w.u64(s.totalCharacters);
  w.key("totalDurationSecs");
  w.u64(s.totalDurationSecs);
  w.end_object();
  return w.take();
}

}  // namespace

Result<UsageStats> parse_usage(std::string_view text) {
  return json::parse_text<UsageStats>(text, [](json::Reader& r, UsageStats& s) {
    // Every key is optional, so a missing counter stays 0; the two counts are read as 32-bit and
    // the rest as 64-bit, matching UsageStats.
    const std::array<json::Field, 5> fields{{
        {"totalTranscriptions", false, [&](json::Reader& x) { x.read_u32(s.totalTranscriptions); }},
        {"todayTranscriptions", false, [&](json::Reader& x) { x.read_u32(s.todayTranscriptions); }},
        {"todayDay", false, [&](json::Reader& x) { x.read_u64(s.todayDay); }},
        {"totalCharacters", false, [&](json::Reader& x) { x.read_u64(s.totalCharacters); }},
        {"totalDurationSecs", false, [&](json::Reader& x) { x.read_u64(s.totalDurationSecs); }},
    }};
    r.read_struct("UsageStats", fields);
  });
}

std::string usage_file_text(const UsageStats& stats) {
  return write_record(stats, true);
}
std::string usage_to_compact_json(const UsageStats& stats) {
  return write_record(stats, false);
}

UsageStats load_usage(const std::filesystem::path& path) {
  return io::load_or_default<UsageStats>(path, [](std::string_view t) { return parse_usage(t); });
}

void record_usage(const std::filesystem::path& path, std::uint64_t characters, std::uint64_t seconds) {
  std::lock_guard lock(io::file_lock(path));
  auto loaded = io::load_for_change<UsageStats>(path, [](std::string_view t) { return parse_usage(t); });
  // A file that exists but does not parse is left untouched, and this transcription is not
  // counted.
  if (loaded.found == io::Found::Unreadable) return;
  UsageStats& s = loaded.record;
  const std::uint64_t day = current_day();
  // Day rollover example: stored day 19999 and today 20000 set todayDay to 20000 and
  // todayTranscriptions to 1.
  if (day == s.todayDay) {
    ++s.todayTranscriptions;  // unsigned: wraps at 2^32
  } else {
    s.todayDay = day;
    s.todayTranscriptions = 1;
  }
  // totalTranscriptions is 32-bit too and wraps the same way; the 64-bit sums wrap at 2^64.
  ++s.totalTranscriptions;
  s.totalCharacters += characters;
  s.totalDurationSecs += seconds;
  io::replace_or_warn(path, usage_file_text(s));
}

UsageStats usage_for_today(const std::filesystem::path& path) {
  UsageStats s = load_usage(path);
  const std::uint64_t day = current_day();
  // Only the answer is adjusted; the file keeps the old day until the next record_usage writes it.
  if (day != s.todayDay) {
    s.todayTranscriptions = 0;
    s.todayDay = day;
  }
  return s;
}

}  // namespace qm::store
