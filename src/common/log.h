// The one logging facility: one logger per target, lines
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, to standard output and to the log file.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::log {

// Targets: the module path of the code that logs.
inline constexpr std::string_view kLib = "quillmoran_lib";
inline constexpr std::string_view kApp = "quillmoran_lib::core::app";
inline constexpr std::string_view kStateMachine = "quillmoran_lib::core::state_machine";
inline constexpr std::string_view kRecorder = "quillmoran_lib::audio::recorder";
inline constexpr std::string_view kHotkey = "quillmoran_lib::system::hotkey";
inline constexpr std::string_view kInput = "quillmoran_lib::system::input";
inline constexpr std::string_view kTray = "quillmoran_lib::system::tray";
inline constexpr std::string_view kStore = "quillmoran_lib::store";
inline constexpr std::string_view kPlatform = "quillmoran_lib::platform";

inline constexpr std::size_t kFileLimit = 40000;

// Sets up standard output and, when a folder is given, the file "<folder>/<file_name>" with the
// size rule (deleted at open when it holds kFileLimit bytes or more, and before a write that would
// take a non-empty file past the limit). Missing folders are made 0700, the file 0600. Minimum
// level info. Safe to call again (replaces sinks).
void init(const std::optional<std::filesystem::path>& folder, std::string_view file_name = "Quillmoran.log");

// The log file, while one is written.
std::optional<std::filesystem::path> file();

// Writes out whatever the outputs still hold.
void flush();

// Logger for a target; created on first use with the current sinks.
std::shared_ptr<spdlog::logger> get(std::string_view target);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->error(f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->warn(f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->info(f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  get(target)->debug(f, std::forward<Args>(args)...);
}
inline bool enabled(std::string_view target, spdlog::level::level_enum lvl) {
  return get(target)->should_log(lvl);
}

// A value from outside (file contents, service messages, frames) made safe for one log line:
// secrets redacted, control characters (C1 included), U+2028, U+2029 and bytes that are not UTF-8
// escaped, then cut to max_bytes on a character boundary ("…" marks the cut).
std::string esc(std::string_view text, std::size_t max_bytes = 400);

// A secret (the sign-in token) that must never reach an output: every occurrence in a line, and
// in a value passed through esc before it is cut, is replaced by "[redacted]". Empty texts are
// ignored.
void add_secret(std::string_view secret);

// Lines written while a Capture lives are also collected (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
  void clear();
  // Runs f with each line as it is written, on the writing thread, before the line's log call
  // returns (f must not log; nullptr ends it).
  void on_line(std::function<void(std::string_view)> f);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Formats one line exactly as the outputs do (without the line feed); for tests and the sinks.
std::string format_line(std::chrono::system_clock::time_point t, std::string_view target, spdlog::level::level_enum lvl,
                        std::string_view message);

}  // namespace qm::log
