// "settings.json": the user's settings, read on every use and written whole on every change.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/token_seal.h"

namespace qm::store {

struct AppSettings {
  std::string hotkey = "Ctrl+Shift+KeyV";
  std::vector<std::string> prompt_words;
  std::optional<std::string> audio_device;
  std::string stt_engine = "doubao";
  std::string history_retention = "7d";
  SignInToken desktop_token;  // in memory the token itself; sealed on disk
  std::optional<std::string> user_name;
  std::optional<std::string> user_phone;
  std::optional<std::string> user_image;
  bool post_process = false;
  std::optional<std::string> translate_to;

  bool operator==(const AppSettings&) const = default;
};

// A missing file gives the defaults; a file that exists but does not load gives its error text.
Result<AppSettings> load_settings(const std::filesystem::path& path);
Status save_settings(const AppSettings& settings, const std::filesystem::path& path);

// One load-change-save under the file's process-wide lock. A missing file starts from the
// defaults; a file that does not load refuses the change with the load's error text. `change`
// runs under the lock: it must be quick and must not wait for the network or take other locks.
Status update_settings(const std::filesystem::path& path, const std::function<void(AppSettings&)>& change);

// The record from the text of a file (the token opened), and the text of the file for a record
// (the token sealed). Neither touches the disk.
Result<AppSettings> parse_settings(std::string_view text);
Result<std::string> settings_file_text(const AppSettings& settings);

// The answer of "get_settings": compact JSON, all eleven keys in order, the token as in memory.
std::string settings_to_compact_json(const AppSettings& settings);

}  // namespace qm::store
