// The system-wide hotkey: parsing the settings' text, the one registration of the process, the
// listener thread that hands every press and release to the hotkey action, and the credit gate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/app_handle.h"
#include "platform/hotkey.h"

namespace qm::system {

// "Ctrl+Shift+KeyV" -> Control and Shift with the key "KeyV". Names are case-sensitive; parts are
// trimmed; modifiers in any order; the last key counts.
Result<platform::HotkeyCombo> parse_hotkey(std::string_view text);

struct RegisteredHotkey {
  platform::HotkeyCombo combo;
  std::uint32_t id = 0;
};
// "Ctrl+Shift+KeyV (id 3)"
std::string describe(const RegisteredHotkey& hotkey);

class HotkeyManager {
 public:
  explicit HotkeyManager(std::unique_ptr<platform::HotkeyRegistry> facility);
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // Parses and registers the text. When the new combination cannot be registered, the previous
  // one is registered again (best effort) and the failure is still returned.
  Status set_hotkey(std::string_view text);
  // Unregisters the current hotkey and releases the facility.
  void drop();

  const std::optional<std::string>& hotkey_text() const { return hotkey_text_; }
  const std::optional<RegisteredHotkey>& current_hotkey() const { return current_hotkey_; }

 private:
  std::optional<std::string> hotkey_text_;
  std::unique_ptr<platform::HotkeyRegistry> hotkey_facility_;
  std::optional<RegisteredHotkey> current_hotkey_;
};

// The process-wide manager, set at most once.
struct HotkeyManagerCell {
  std::mutex mu;
  std::unique_ptr<HotkeyManager> manager;
};
// nullptr while empty.
HotkeyManagerCell* hotkey_manager_cell();
// Fills the cell; false (and the manager is left with the caller) when it was set already.
bool set_hotkey_manager_cell(std::unique_ptr<HotkeyManager>& manager);

// The text of a registration the facility refused; its cause says why.
inline constexpr std::string_view kRegisterFailed = "Failed to register hotkey";

// Start-up's error when the hotkey cannot be set up: "Failed to register hotkey: " and the reason,
// which for a refused registration is the facility's own ("The combination is taken by another
// program"), not the registration's text once more.
Error startup_hotkey_error(const Error& error);

// Registers the settings' hotkey, fills the cell and starts the listener thread. handle_hotkey is
// the hotkey action: it locks the application object and runs one action.
Status init_hotkey_manager(const std::string& text, std::shared_ptr<platform::AppHandle> app,
                           std::function<Status()> handle_hotkey);

// Waits on the facility's event channel and hands each event on, one at a time; ends when the
// channel closes (events queued before the close are handled first).
void hotkey_listener_thread(std::shared_ptr<platform::AppHandle> app, std::function<Status()> handle_hotkey);

// "no_credits" when signed in with a reported balance of zero; nothing when the event may go on.
std::optional<std::string> check_credit_gate(platform::AppHandle& app);

// The command's entry: moves the registration to the text under the cell's mutex.
Status set_hotkey(std::string_view text);

}  // namespace qm::system
