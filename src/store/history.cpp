/*
 * Keeps the transcript history as a JSON object whose "entries" array holds objects with id, text,
 * durationSecs and createdAt. Each change takes the file's process-wide lock, reads the file with
 * load_for_change, edits the list and writes the whole file back through replace_reporting. A file
 * that exists but cannot be read cancels the change; one that does not parse is set aside and the
 * change starts from an empty list. Plain loads and pruning go through load_or_default, which
 * yields an empty list on any failure.
 */
#include "store/history.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "store/file_io.h"
#include "store/json_text.h"
#include "store/paths.h"

namespace qm::store {
namespace {

// All four keys are required. read_struct also accepts the four values as an array in this order,
// and it skips unknown keys.
void read_entry(json::Reader& r, HistoryEntry& e) {
  const std::array<json::Field, 4> fields{{
      {"id", true, [&](json::Reader& x) { x.read_u64(e.id); }},
      {"text", true, [&](json::Reader& x) { x.read_string(e.text); }},
      {"durationSecs", true, [&](json::Reader& x) { x.read_f64(e.durationSecs); }},
      {"createdAt", true, [&](json::Reader& x) { x.read_u64(e.createdAt); }},
  }};
  r.read_struct("HistoryEntry", fields);
}

// Shared by the pretty file text and the compact command JSON, so both use the same key names and
// number formatting.
void write_entries(json::Writer& w, const std::vector<HistoryEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("id");
    w.u64(e.id);
    w.key("text");
    w.string(e.text);
    w.key("durationSecs");
    w.f64(e.durationSecs);
    w.key("createdAt");
    w.u64(e.createdAt);
    w.end_object();
  }
  w.end_array();
}

using Entries = std::vector<HistoryEntry>;

io::Loaded<Entries> load_for_change(const std::filesystem::path& path) {
  return io::load_for_change<Entries>(path, [](std::string_view t) { return parse_history(t); });
}

Status write(const std::filesystem::path& path, const Entries& entries) {
  return io::replace_reporting(path, history_file_text(entries));
}

}  // namespace

Result<std::vector<HistoryEntry>> parse_history(std::string_view text) {
  // The top-level object must carry "entries"; clearing first means the list holds only what this
  // parse read.
  return json::parse_text<Entries>(text, [](json::Reader& r, Entries& entries) {
    const std::array<json::Field, 1> fields{{
        {"entries", true,
         [&](json::Reader& x) {
           entries.clear();
           x.read_list([&](json::Reader& y) {
             HistoryEntry e;
             read_entry(y, e);
             entries.push_back(std::move(e));
           });
         }},
    }};
    r.read_struct("HistoryFile", fields);
  });
}

std::string history_file_text(const std::vector<HistoryEntry>& entries) {
  // true selects pretty output: newlines and two-space indents.
  json::Writer w(true);
  w.begin_object();
  w.key("entries");
  write_entries(w, entries);
  w.end_object();
  return w.take();
}

std::string history_to_compact_json(const std::vector<HistoryEntry>& entries) {
  json::Writer w(false);
  write_entries(w, entries);
  return w.take();
}

std::vector<HistoryEntry> load_history(const std::filesystem::path& path) {
  return io::load_or_default<Entries>(path, [](std::string_view t) { return parse_history(t); });
}

void save_history(const std::vector<HistoryEntry>& entries, const std::filesystem::path& path) {
  (void)save_history_checked(entries, path);
}

Status save_history_checked(const std::vector<HistoryEntry>& entries, const std::filesystem::path& path) {
  std::lock_guard lock(io::file_lock(path));
  // The load only guards the write: an unreadable file keeps its contents and its error is
  // returned, while a broken one is set aside and then replaced by the given entries.
  if (auto loaded = load_for_change(path); loaded.found == io::Found::Unreadable) return Error(loaded.why);
  return write(path, entries);
}

void add_history_entry(const std::filesystem::path& path, std::string_view text, double duration_secs) {
  std::lock_guard lock(io::file_lock(path));
  auto loaded = load_for_change(path);
  // The new entry is dropped; load_for_change has already logged the warn line.
  if (loaded.found == io::Found::Unreadable) return;
  Entries& entries = loaded.record;
  // New ids are one past the largest present, so ids stay unique after removals: ids 3 and 7 give
  // 8, and an empty list gives 1.
  std::uint64_t max_id = 0;
  for (const auto& e : entries) max_id = std::max(max_id, e.id);
  HistoryEntry e;
  e.id = max_id + 1;
  e.text = std::string(text);
  // A value that is not finite would be written as null and make the whole file unreadable.
  e.durationSecs = std::isfinite(duration_secs) ? duration_secs : 0.0;
  e.createdAt = unix_now();
  entries.push_back(std::move(e));
  (void)write(path, entries);
}

void remove_history_entry(const std::filesystem::path& path, std::uint64_t id) {
  (void)remove_history_entry_checked(path, id);
}

Status remove_history_entry_checked(const std::filesystem::path& path, std::uint64_t id) {
  std::lock_guard lock(io::file_lock(path));
  auto loaded = load_for_change(path);
  if (loaded.found == io::Found::Unreadable) return Error(loaded.why);
  // An id that is not present still leads to a rewrite of the unchanged list.
  std::erase_if(loaded.record, [id](const HistoryEntry& e) { return e.id == id; });
  return write(path, loaded.record);
}

void prune_history(const std::filesystem::path& path, std::uint64_t max_age_secs) {
  // 0 keeps everything; retention_seconds also returns 0 for any setting it does not know.
  if (max_age_secs == 0) return;
  const std::uint64_t now = unix_now();
  // Clamped so that a large age cannot wrap below zero: with now at 1000 and an age of 86400 the
  // cutoff is 0 and nothing is dropped.
  const std::uint64_t cutoff = max_age_secs > now ? 0 : now - max_age_secs;
  std::lock_guard lock(io::file_lock(path));
  // A file that does not read loads as empty: nothing to drop, nothing written.
  auto entries = load_history(path);
  auto dropped = std::erase_if(entries, [cutoff](const HistoryEntry& e) { return e.createdAt < cutoff; });
  // The file is rewritten only when at least one entry was dropped.
  if (dropped > 0) (void)write(path, entries);
}

std::uint64_t retention_seconds(std::string_view retention) {
  // 86400 is one day in seconds; "7d" and "30d" are 7 and 30 times that.
  if (retention == "1d") return 86400;
  if (retention == "7d") return 604800;
  if (retention == "30d") return 2592000;
  return 0;
}

}  // namespace qm::store
