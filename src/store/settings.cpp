/*
 * Converts the settings record to and from its JSON file text, opening the sign-in token after a
 * parse and sealing it before a write. Reads go parse_raw then open_token; writes go seal_token
 * then write_record, in the pretty form for the file and the compact form for answers.
 * save_settings and update_settings take the path's lock from io::file_lock, and save_unlocked is
 * only called while that lock is held.
 */
#include "store/settings.h"

#include <array>

#include "common/log.h"
#include "store/file_io.h"
#include "store/json_text.h"
#include "store/token_seal.h"

namespace qm::store {
namespace {

// Everything but the token's protection: the record as the file holds it.
Result<AppSettings> parse_raw(std::string_view text) {
  return json::parse_text<AppSettings>(text, [](json::Reader& r, AppSettings& s) {
    // The token is read into a plain optional because read_opt_string fills that type, and it is
    // moved into the SignInToken only after the whole record has decoded.
    std::optional<std::string> token;
    // This order matches write_record, which matters for a record in array form, where values are
    // taken in field order; only hotkey is required, and every other key keeps its default when
    // missing.
    const std::array<json::Field, 11> fields{{
        {"hotkey", true, [&](json::Reader& x) { x.read_string(s.hotkey); }},
        {"prompt_words", false, [&](json::Reader& x) { x.read_string_list(s.prompt_words); }},
        {"audio_device", false, [&](json::Reader& x) { x.read_opt_string(s.audio_device); }},
        {"stt_engine", false, [&](json::Reader& x) { x.read_string(s.stt_engine); }},
        {"history_retention", false, [&](json::Reader& x) { x.read_string(s.history_retention); }},
        {"desktop_token", false, [&](json::Reader& x) { x.read_opt_string(token); }},
        {"user_name", false, [&](json::Reader& x) { x.read_opt_string(s.user_name); }},
        {"user_phone", false, [&](json::Reader& x) { x.read_opt_string(s.user_phone); }},
        {"user_image", false, [&](json::Reader& x) { x.read_opt_string(s.user_image); }},
        {"post_process", false, [&](json::Reader& x) { x.read_bool(s.post_process); }},
        {"translate_to", false, [&](json::Reader& x) { x.read_opt_string(s.translate_to); }},
    }};
    r.read_struct("AppSettings", fields);
    s.desktop_token = std::move(token);
  });
}

std::string write_record(const AppSettings& s, const std::optional<std::string>& token, bool pretty) {
  json::Writer w(pretty);
  w.begin_object();
  w.key("hotkey");
  w.string(s.hotkey);
  w.key("prompt_words");
  w.begin_array();
  for (const auto& word : s.prompt_words) w.string(word);
  w.end_array();
  w.key("audio_device");
  w.opt_string(s.audio_device);
  w.key("stt_engine");
  w.string(s.stt_engine);
  w.key("history_retention");
  w.string(s.history_retention);
  w.key("desktop_token");
  w.opt_string(token);
  w.key("user_name");
  w.opt_string(s.user_name);
  w.key("user_phone");
  w.opt_string(s.user_phone);
  w.key("user_image");
  w.opt_string(s.user_image);
  w.key("post_process");
  w.boolean(s.post_process);
  w.key("translate_to");
  w.opt_string(s.translate_to);
  w.end_object();
  return w.take();
}

Status save_unlocked(const AppSettings& settings, const std::filesystem::path& path) {
  if (auto st = io::create_dirs(path.parent_path()); !st) return st;
  auto text = settings_file_text(settings);
  if (!text) return Error(text.error().text());
  return io::replace_file(path, *text);
}

}  // namespace

Result<AppSettings> parse_settings(std::string_view text) {
  auto rec = parse_raw(text);
  if (!rec) return rec;
  if (rec->desktop_token) {
    rec->desktop_token = open_token(*rec->desktop_token);
    // Only a token that opened is handed to log::add_secret; a kept or unopenable value reads as
    // none here and is skipped.
    if (rec->desktop_token) log::add_secret(*rec->desktop_token);
  }
  return rec;
}

Result<std::string> settings_file_text(const AppSettings& settings) {
  // Starting from the kept text writes a token that could not be opened earlier back exactly as
  // stored; a token in memory replaces it with a fresh seal, so the file text differs on every
  // save.
  std::optional<std::string> sealed = settings.desktop_token.kept_text();
  if (settings.desktop_token) {
    log::add_secret(*settings.desktop_token);
    auto s = seal_token(*settings.desktop_token);
    if (!s) return Error(s.error().text());
    sealed = std::move(*s);
  }
  return write_record(settings, sealed, true);
}

Result<AppSettings> load_settings(const std::filesystem::path& path) {
  // Saves replace the file by a rename, so a load sees the old or the new file whole.
  auto text = io::read_text(path);
  if (!text) return Error(text.error().text());
  if (!text->has_value()) return AppSettings{};
  return parse_settings(**text);
}

Status save_settings(const AppSettings& settings, const std::filesystem::path& path) {
  std::lock_guard lock(io::file_lock(path));
  return save_unlocked(settings, path);
}

Status update_settings(const std::filesystem::path& path, const std::function<void(AppSettings&)>& change) {
  // The lock spans load, change and save, so two updates in this process cannot both start from
  // the same old file and lose one change.
  std::lock_guard lock(io::file_lock(path));
  auto rec = load_settings(path);
  if (!rec) return Error(rec.error().text());
  change(*rec);
  return save_unlocked(*rec, path);
}

std::string settings_to_compact_json(const AppSettings& settings) {
  // get() gives the token in memory, so a kept sealed value does not appear in this answer.
  return write_record(settings, settings.desktop_token.get(), false);
}

}  // namespace qm::store
