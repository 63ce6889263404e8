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

// The whole file as text. nullopt when the file does not exist; an error with the system's text
// for any other failure, and "stream did not contain valid UTF-8" for bytes that are not UTF-8.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

// Creates the folder and every missing folder above it (mode 0700).
Status create_dirs(const std::filesystem::path& dir);

// Replaces the file with text: a new file beside it (mode 0600) written in full and synced, then
// renamed over the old one, then the folder synced. Creates the folder first. On any failure the
// old file stays as it was.
Status replace_file(const std::filesystem::path& path, std::string_view text);

// Renames a file that does not read to "<name>.corrupt" (replacing an older one), with a warn line.
void set_aside(const std::filesystem::path& path, std::string_view why);

// The warn line of a change dropped because the file could not be read.
void warn_unreadable(const std::filesystem::path& path, std::string_view why);
// The warn line of a write that failed (the change is lost).
void warn_write_failed(const std::filesystem::path& path, std::string_view why);

// The process-wide lock of one file; paths naming the same file share one lock.
std::mutex& file_lock(const std::filesystem::path& path);

// "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace qm::store::io

namespace qm::store::io {

// A store file read for a change: what was found and, when it reads, the record.
enum class Found { Missing, Record, Broken, Unreadable };

template <class T>
struct Loaded {
  Found found = Found::Missing;
  T record{};
  std::string why;  // the read error for Broken and Unreadable
};

// Reads and parses a file for a load-change-save. A file that does not parse is set aside so that
// the write that follows cannot destroy it; an unreadable one is reported with a warn line (the
// caller then drops its change).
template <class T, class Parse>
Loaded<T> load_for_change(const std::filesystem::path& path, Parse parse) {
  Loaded<T> out;
  auto text = read_text(path);
  if (!text) {
    // Not UTF-8 is a damaged file; anything else is the file system refusing.
    if (text.error().text() == "stream did not contain valid UTF-8") {
      out.found = Found::Broken;
      out.why = text.error().text();
      set_aside(path, out.why);
    } else {
      out.found = Found::Unreadable;
      out.why = text.error().text();
      warn_unreadable(path, out.why);
    }
    return out;
  }
  if (!text->has_value()) return out;
  auto rec = parse(**text);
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
