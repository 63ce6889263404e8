// The bodies of the commands that never talk to the service: the settings, the history, the usage
// counters, the microphone and its level monitor, the engine's state, a manual hotkey action,
// signing out and opening an address. They run on the main thread, one at a time; the bodies that
// need the engine take its mutex themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/hotkey_binding.h"
#include "platform/app_handle.h"
#include "store/history.h"
#include "store/settings.h"
#include "store/usage.h"

namespace qm::shell {

// The engine behind its one mutex, as start-up shares it with the hotkey listener.
using SharedApp = core::SharedApp;
using AppHandlePtr = std::shared_ptr<platform::AppHandle>;

// The refusal of "open_url" for an address that is not a web address.
inline constexpr std::string_view kNotWebAddress = "Only http and https addresses with a host can be opened";

std::string get_current_state(SharedApp& state);
std::string get_ws_status(SharedApp& state);
Status trigger_hotkey(SharedApp& state, const AppHandlePtr& app);

// -1 for none, 1 above 0, else 0.
void update_credit_balance(std::optional<double> balance);
// "cancel_desktop_auth" is the sign-in's own (shell/desktop_auth.h).

// The settings as the pages get them: the sign-in token is never handed out.
Result<store::AppSettings> get_settings();
Status set_hotkey(const std::string& hotkey);
Status set_prompt_words(const std::vector<std::string>& words);
Status set_stt_engine(const std::string& engine);
Status set_post_process(bool enabled);
Status set_translate_to(const std::optional<std::string>& lang);
Status set_history_retention(const std::string& retention);
Status logout_user();

// Trimmed of Unicode white space, empty words and repeats dropped, first order kept.
std::vector<std::string> clean_prompt_words(const std::vector<std::string>& words);

Status start_mic_monitor(SharedApp& state, const AppHandlePtr& app);
void stop_mic_monitor(SharedApp& state);
std::optional<std::string> get_audio_device();
// Saves the name, then replaces the recorder; a running level monitor moves to the new one.
Status set_audio_device(const std::optional<std::string>& device, SharedApp& state, const AppHandlePtr& app);
Result<std::vector<std::string>> list_audio_devices();

store::UsageStats get_usage();
// Newest first.
std::vector<store::HistoryEntry> get_history();
Status delete_history_entry(std::uint64_t id);
Status clear_history();

// Web addresses only, through the platform's opener.
Status open_url(const std::string& url);

}  // namespace qm::shell
