// Reading and replacing the store files: whole-file reads, atomic replacement, one process-wide
// lock per file, and setting a damaged file aside before it is replaced.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm::store::io {

// The whole file as bytes. nullopt when the file does not exist; an error with the system's text
// for any other failure.
Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);

// Bytes as text: "stream did not contain valid UTF-8" for bytes that are not UTF-8.
Result<std::string> as_text(std::string bytes);

// The whole file as text: read_bytes, then as_text.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

// Creates the folder and every missing folder above it (mode 0700).
Status create_dirs(const std::filesystem::path& dir);

// Replaces the file with text: a new file beside it (mode 0600) written in full and synced, then
// renamed over the old one, then the folder synced. Creates the folder first. On any failure the
// old file stays as it was.
Status replace_file(const std::filesystem::path& path, std::string_view text);

// replace_file, with a warn line when it fails (the change is lost).
void replace_or_warn(const std::filesystem::path& path, std::string_view text);
// The same, also handing the failure to the caller.
Status replace_reporting(const std::filesystem::path& path, std::string_view text);

// Renames a file that does not read to "<name>.corrupt" (replacing an older one), with a warn line.
void set_aside(const std::filesystem::path& path, std::string_view why);

// The warn line of a change dropped because the file could not be read.
void warn_unreadable(const std::filesystem::path& path, std::string_view why);

// The process-wide lock of one file; paths naming the same file share one lock.
std::mutex& file_lock(const std::filesystem::path& path);

// The record of a file for a plain load: T{} when the file is missing, does not read or does not
// parse. Saves replace the file by a rename, so a load sees the old or the new file whole.
template <class T, class Parse>
T load_or_default(const std::filesystem::path& path, Parse parse) {
  auto text = read_text(path);
  if (!text || !text->has_value()) return T{};
  Result<T> rec = parse(**text);
  return rec ? std::move(*rec) : T{};
}

// A store file read for a change: what was found and, when it reads, the record.
enum class Found { Missing, Record, Broken, Unreadable };

template <class T>
struct Loaded {
  Found found = Found::Missing;
  T record{};
  std::string why;  // the read error for Broken and Unreadable
};

// Reads and parses a file for a load-change-save. A file that does not parse (bytes that are not
// UTF-8 included) is set aside so that the write that follows cannot destroy it; an unreadable one
// is reported with a warn line (the caller then drops its change).
template <class T, class Parse>
Loaded<T> load_for_change(const std::filesystem::path& path, Parse parse) {
  Loaded<T> out;
  auto bytes = read_bytes(path);
  if (!bytes) {
    out.found = Found::Unreadable;
    out.why = bytes.error().text();
    warn_unreadable(path, out.why);
    return out;
  }
  if (!bytes->has_value()) return out;
  auto text = as_text(std::move(**bytes));
  Result<T> rec = text ? Result<T>(parse(*text)) : Result<T>(text.error());
  if (!rec) {
    out.found = Found::Broken;
    out.why = rec.error().text();
    set_aside(path, out.why);
    return out;
  }
  out.found = Found::Record;
  out.record = std::move(*rec);
  return out;
}

}  // namespace qm::store::io
