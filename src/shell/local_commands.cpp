/*
 * Implements the commands that pages call without the service. Every settings change goes through
 * change_settings, which rewrites the settings file with store::update_settings and cuts any
 * failure down to its outermost text. Commands that touch the engine lock state.mu only around the
 * engine call, so the credit gate, logging and the level thread run outside the lock.
 * start_mic_monitor, stop_mic_monitor and set_audio_device share the microphone level monitor
 * through the mic_monitor_running flag and the audio module's monitor thread. Prompt words pass
 * through a UTF-8 aware trim before they are saved.
 */
#include "shell/local_commands.h"

#include <algorithm>
#include <mutex>

#include "audio/level_monitor.h"
#include "audio/recorder.h"
#include "common/log.h"
#include "common/process_state.h"
#include "common/text.h"
#include "core/state_machine.h"
#include "platform/url_opener.h"
#include "store/paths.h"
#include "system/hotkey.h"

namespace qm::shell {
namespace {

// Only the outermost text of an error reaches a page.
Status outermost(const Status& st) {
  // A success passes through as an empty success. A failure is rebuilt from its text() alone, so
  // only that text reaches the caller.
  if (st) return {};
  return Error(st.error().text());
}

Status change_settings(const std::function<void(store::AppSettings&)>& change) {
  return outermost(store::update_settings(store::settings_path(), change));
}

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Decodes one character at a time from the front. It stops at an invalid sequence (len 0) as
  // well as at a non-white-space character, so broken UTF-8 is left in place.
  while (!s.empty()) {
    const Utf8Seq seq = decode_utf8_at(s, 0);
    if (seq.len == 0 || !is_white_space(seq.cp)) break;
    s.remove_prefix(seq.len);
  }
  while (!s.empty()) {
    // The start of the last character: at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Utf8Seq seq = decode_utf8_at(s, start);
    // The decoded length must reach exactly the end of the string; otherwise the tail is a cut-off
    // or invalid sequence and is kept. Example: "a" then C2 A0: start steps back from A0 to C2 and
    // decodes U+00A0 with length 2, which equals size minus start, so both bytes are removed.
    if (seq.len != s.size() - start || !is_white_space(seq.cp)) break;
    s.remove_suffix(seq.len);
  }
  return s;
}

}  // namespace

std::string get_current_state(SharedApp& state) {
  std::lock_guard lock(state.mu);
  return std::string(core::to_text(state.app->current_state()));
}

std::string get_ws_status(SharedApp& state) {
  std::lock_guard lock(state.mu);
  return state.app->ws_status();
}

Status trigger_hotkey(SharedApp& state, const AppHandlePtr& app) {
  log::info(log::kLib, "Manual hotkey trigger received");
  // When the gate gives a reason, the hotkey never reaches the engine. The recording window, if it
  // exists, gets the reason as a recording_blocked event and is shown, and the call still
  // succeeds. Failures to emit or show are ignored.
  if (auto reason = system::check_credit_gate(*app)) {
    if (app->has_window("recording")) {
      (void)app->emit_via("recording", "recording_blocked", *reason);
      (void)app->show_window("recording");
    }
    return {};
  }
  // The engine lock is taken only after the gate, so the gate check runs without holding state.mu.
  std::lock_guard lock(state.mu);
  return outermost(state.app->handle_hotkey(app));
}

void update_credit_balance(std::optional<double> balance) {
  if (!balance) {
    credit_state.store(-1);
    return;
  }
  // Zero and negative balances both store 0; for example 0.5 stores 1 and -2 stores 0.
  credit_state.store(*balance > 0 ? 1 : 0);
}

Result<store::AppSettings> get_settings() {
  auto settings = store::load_settings(store::settings_path());
  if (!settings) return Error(settings.error().text());
  // The pages never need the token; the native side reads it itself.
  settings->desktop_token.reset();
  return settings;
}

Status set_hotkey(const std::string& hotkey) {
  // The hotkey is registered with the system first and saved only if that succeeds, so a refused
  // hotkey leaves the saved one unchanged.
  if (auto st = system::set_hotkey(hotkey); !st) return outermost(st);
  log::info(log::kLib, "Hotkey updated: {}", log::esc(hotkey));
  return change_settings([&](store::AppSettings& s) { s.hotkey = hotkey; });
}

std::vector<std::string> clean_prompt_words(const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  for (const auto& word : words) {
    const std::string_view trimmed = trim_white_space(word);
    // Words are compared by their trimmed text, so "a" and " a " count as one word and the first
    // one's position is kept. The search is linear, which makes the whole pass quadratic in the
    // number of words.
    if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

Status set_prompt_words(const std::vector<std::string>& words) {
  auto cleaned = clean_prompt_words(words);
  return change_settings([&](store::AppSettings& s) { s.prompt_words = std::move(cleaned); });
}

Status set_stt_engine(const std::string& engine) {
  // Any other name fails before the settings file is touched.
  if (engine != "doubao" && engine != "elevenlabs") return Error("Invalid engine: " + engine);
  return change_settings([&](store::AppSettings& s) { s.stt_engine = engine; });
}

Status set_post_process(bool enabled) {
  return change_settings([&](store::AppSettings& s) { s.post_process = enabled; });
}

Status set_translate_to(const std::optional<std::string>& lang) {
  return change_settings([&](store::AppSettings& s) { s.translate_to = lang; });
}

Status set_history_retention(const std::string& retention) {
  if (auto st = change_settings([&](store::AppSettings& s) { s.history_retention = retention; }); !st) return st;
  // Pruning runs only after the new retention is saved, and nothing from pruning changes the
  // returned status.
  store::prune_history(store::history_path(), store::retention_seconds(retention));
  return {};
}

Status logout_user() {
  return change_settings([](store::AppSettings& s) {
    // The token and the stored profile fields are cleared in one settings rewrite.
    s.desktop_token.reset();
    s.user_name.reset();
    s.user_phone.reset();
    s.user_image.reset();
  });
}

Status start_mic_monitor(SharedApp& state, const AppHandlePtr& app) {
  // While the flag is set, a second start returns at once and opens no other stream.
  if (mic_monitor_running.load()) return {};
  audio::SharedLevel level;
  {
    std::lock_guard lock(state.mu);
    auto started = state.app->start_mic_monitor();
    if (!started) return Error(started.error().text());
    level = std::move(*started);
  }
  // The flag is set only after the engine hands out its level, and the thread starts outside the
  // lock.
  mic_monitor_running.store(true);
  audio::start_mic_monitor_thread(app, std::move(level));
  return {};
}

void stop_mic_monitor(SharedApp& state) {
  // Clears the flag first; the level thread ends at once.
  audio::stop_mic_monitor_thread();
  std::lock_guard lock(state.mu);
  state.app->stop_mic_monitor();
}

std::optional<std::string> get_audio_device() {
  auto settings = store::load_settings(store::settings_path());
  // A settings file that cannot be read counts as no device chosen.
  if (!settings) return std::nullopt;
  return settings->audio_device;
}

Status set_audio_device(const std::optional<std::string>& device, SharedApp& state, const AppHandlePtr& app) {
  // The name is saved before the engine switches. If the switch then fails, the saved name stays
  // changed and the outer error text is returned.
  if (auto st = change_settings([&](store::AppSettings& s) { s.audio_device = device; }); !st) return st;
  audio::SharedLevel level;
  std::optional<Error> monitor_failed;
  {
    std::lock_guard lock(state.mu);
    if (auto st = state.app->set_audio_device(device); !st) return outermost(st);
    // The old recorder took its monitor stream with it: a running meter follows the new device.
    if (mic_monitor_running.load()) {
      auto started = state.app->start_mic_monitor();
      if (started)
        level = std::move(*started);
      else
        monitor_failed = started.error();
    }
  }
  // A restarted monitor gets a new level thread. When no monitor was running, neither branch runs
  // and the call succeeds.
  if (level) {
    audio::start_mic_monitor_thread(app, std::move(level));
  } else if (monitor_failed) {
    // The meter goes dark rather than showing the old device; a later start tries again.
    audio::stop_mic_monitor_thread();
    (void)app->emit_all("mic_level", 0.0);
    log::warn(log::kLib, "Mic monitoring stopped: the new device cannot be monitored: {}",
              log::esc(monitor_failed->text()));
  }
  return {};
}

Result<std::vector<std::string>> list_audio_devices() {
  auto names = audio::list_input_device_names();
  if (!names) return Error(names.error().text());
  return names;
}

store::UsageStats get_usage() {
  return store::usage_for_today(store::usage_path());
}

std::vector<store::HistoryEntry> get_history() {
  auto entries = store::load_history(store::history_path());
  // The stored order is reversed before the entries are returned.
  std::reverse(entries.begin(), entries.end());
  return entries;
}

Status delete_history_entry(std::uint64_t id) {
  return outermost(store::remove_history_entry_checked(store::history_path(), id));
}

Status clear_history() {
  // Clearing saves an empty list over the history file.
  return outermost(store::save_history_checked({}, store::history_path()));
}

Status open_url(const std::string& url) {
  // An address that is not a web address is refused with kNotWebAddress before the opener is
  // reached.
  if (!platform::is_openable_web_url(url)) return Error(std::string(kNotWebAddress));
  return outermost(platform::url_opener()->open(url));
}

}  // namespace qm::shell
