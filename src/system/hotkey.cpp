/*
 * Parses hotkey text such as "Ctrl+Shift+KeyV" into a platform combination, keeps at most one
 * registered combination per HotkeyManager, and runs the listener that turns hotkey events into
 * the app's action. init_hotkey_manager creates the platform registry, registers the first
 * combination, installs the manager once in a process-wide cell that is never freed, then starts a
 * detached listener thread. The listener and the free set_hotkey both reach the manager through
 * that cell and its mutex; set_hotkey fails until a manager is installed. Events pass a credit
 * check before the handler runs.
 */
#include "system/hotkey.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/names.h"
#include "common/process_state.h"
#include "store/paths.h"
#include "store/settings.h"

namespace qm::system {
namespace {

std::string_view trim(std::string_view s) {
  // The same six characters std::isspace treats as blank in the C locale, without depending on the
  // current locale.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Published with release in set_hotkey_manager_cell and read with acquire, so a reader that sees
// the pointer also sees the manager moved into it.
std::atomic<HotkeyManagerCell*> g_cell{nullptr};

}  // namespace

Result<platform::HotkeyCombo> parse_hotkey(std::string_view text) {
  platform::HotkeyCombo combo;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    // Each part runs from start to the next '+', or to the end: "Ctrl+Shift+KeyV" gives "Ctrl",
    // "Shift" and "KeyV", setting ctrl, shift and code KeyV.
    auto part = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (part == "Alt") {
      combo.modifiers.alt = true;
    } else if (part == "Ctrl" || part == "Control") {
      combo.modifiers.ctrl = true;
    } else if (part == "Shift") {
      combo.modifiers.shift = true;
    } else if (part == "Win" || part == "Meta" || part == "Super") {
      combo.modifiers.super = true;
    } else if (platform::is_key_code(part)) {
      // A later key code replaces an earlier one, so "Ctrl+KeyA+KeyB" keeps KeyB.
      combo.code = std::string(part);
      have_key = true;
    } else {
      return Error("Unknown key: " + std::string(part), Error("Unsupported key code: " + std::string(part)));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return Error("No key specified in hotkey string");
  if (combo.modifiers.empty()) return Error("Hotkey must include at least one modifier key");
  return combo;
}

std::string describe(const RegisteredHotkey& hotkey) {
  return platform::describe(hotkey.combo) + " (id " + std::to_string(hotkey.id) + ")";
}

HotkeyManager::HotkeyManager(std::unique_ptr<platform::HotkeyRegistry> facility)
    : hotkey_facility_(std::move(facility)) {}

HotkeyManager::~HotkeyManager() {
  drop();
}

Status HotkeyManager::set_hotkey(std::string_view text) {
  auto combo = parse_hotkey(text);
  if (!combo) return combo.error();
  auto old = std::move(current_hotkey_);
  current_hotkey_.reset();
  if (old) {
    if (auto st = hotkey_facility_->unregister_hotkey(old->id); !st)
      return Error("Failed to unregister old hotkey", st.error());
    log::debug(log::kHotkey, "Unregistered old hotkey: {}", describe(*old));
  }
  auto id = hotkey_facility_->register_hotkey(*combo);
  if (!id) {
    // A refused combination must not leave the user without any hotkey: the old one goes back.
    if (old) {
      if (auto again = hotkey_facility_->register_hotkey(old->combo)) {
        current_hotkey_ = RegisteredHotkey{old->combo, *again};
        log::info(log::kHotkey, "Registered previous hotkey again: {}", describe(*current_hotkey_));
      } else {
        log::warn(log::kHotkey, "Failed to register previous hotkey again: {}", log::esc(again.error().text()));
      }
    }
    // The error carries kRegisterFailed as its message with the facility's reason as its cause,
    // the shape startup_hotkey_error unwraps.
    return Error(std::string(kRegisterFailed), id.error());
  }
  RegisteredHotkey hk{*combo, *id};
  log::info(log::kHotkey, "Registered hotkey: {}", describe(hk));
  current_hotkey_ = std::move(hk);
  // hotkey_text_ changes only here, so after any failure it still holds the text of the last
  // successful call.
  hotkey_text_ = std::string(text);
  return {};
}

void HotkeyManager::drop() {
  // A second call, such as the destructor's after an explicit drop, finds the facility gone and
  // does nothing.
  if (!hotkey_facility_) return;
  auto old = std::move(current_hotkey_);
  current_hotkey_.reset();
  if (old) {
    if (hotkey_facility_->unregister_hotkey(old->id))
      log::info(log::kHotkey, "Unregistered hotkey: {}", describe(*old));
    else
      log::warn(log::kHotkey, "Failed to unregister hotkey on drop: Failed to unregister hotkey");
  }
  hotkey_facility_.reset();
}

Error startup_hotkey_error(const Error& error) {
  // An error whose message is kRegisterFailed and that has a cause gives kRegisterFailed, ": " and
  // the cause's text, so the message is not repeated; any other error gives its own text after the
  // prefix.
  const Error& reason = error.message == kRegisterFailed && error.cause ? *error.cause : error;
  return Error(std::string(kRegisterFailed) + ": " + reason.text(), error);
}

HotkeyManagerCell* hotkey_manager_cell() {
  return g_cell.load(std::memory_order_acquire);
}

bool set_hotkey_manager_cell(std::unique_ptr<HotkeyManager>& manager) {
  static std::mutex once;
  std::lock_guard lock(once);
  // The mutex makes check and store one step, so two callers cannot both install a cell; the later
  // one gets false and keeps its manager.
  if (g_cell.load(std::memory_order_acquire)) return false;
  // Never freed: the manager lives until the process ends.
  auto* cell = new HotkeyManagerCell;
  cell->manager = std::move(manager);
  g_cell.store(cell, std::memory_order_release);
  return true;
}

Status init_hotkey_manager(const std::string& text, std::shared_ptr<platform::AppHandle> app,
                           std::function<Status()> handle_hotkey) {
  log::info(log::kLib, "Registering global hotkey {}...", log::esc(text));
  auto facility = platform::hotkeys()->create_registry();
  if (!facility) return Error("Failed to create the hotkey manager", facility.error());
  log::info(log::kHotkey, "HotkeyManager initialized");
  auto manager = std::make_unique<HotkeyManager>(std::move(*facility));
  if (auto st = manager->set_hotkey(text); !st) {
    manager.reset();
    return st;
  }
  // When a manager is already installed, this one is destroyed, which unregisters the combination
  // it just registered; the call still returns success.
  if (!set_hotkey_manager_cell(manager)) manager.reset();
  log::info(log::kLib, "Global hotkey {} registered", log::esc(text));
  try {
    std::thread(hotkey_listener_thread, std::move(app), std::move(handle_hotkey)).detach();
  } catch (const std::exception& e) {
    log::error(log::kLib, "Failed to start the hotkey listener thread: {}", e.what());
    // A failed thread start ends the process; no status is returned for it.
    std::abort();
  }
  return {};
}

void hotkey_listener_thread(std::shared_ptr<platform::AppHandle> app, std::function<Status()> handle_hotkey) {
  log::info(log::kLib, "Hotkey listener thread started");
  auto channel = platform::hotkeys();
  while (true) {
    // Asleep until the next event or the close; one event is handled to its end before the next.
    auto poll = channel->recv();
    if (poll.kind == platform::HotkeyPoll::Kind::closed) {
      log::error(log::kLib, "Hotkey receiver error: {}", log::esc(poll.error));
      log::error(log::kLib, "Hotkey listener thread exited");
      return;
    }
    auto* cell = hotkey_manager_cell();
    if (!cell) continue;
    bool ours = false;
    {
      // The lock covers only the id check; the handler runs without it, so set_hotkey is not held
      // up while an event is handled.
      std::lock_guard lock(cell->mu);
      auto& current = cell->manager->current_hotkey();
      ours = current && current->id == poll.event.id;
    }
    if (!ours) continue;
    log::info(log::kLib, "Global hotkey event: {}", platform::describe(poll.event));
    if (auto reason = check_credit_gate(*app)) {
      // Without the overlay window a blocked event is dropped silently; the results of emit and
      // show are ignored.
      if (!app->has_window(names::kOverlayWindow)) continue;
      (void)app->emit_via(names::kOverlayWindow, names::kEventRecordingBlocked, *reason);
      (void)app->show_window(names::kOverlayWindow);
      continue;
    }
    if (auto st = handle_hotkey(); !st) log::error(log::kLib, "Failed to handle hotkey event: {}", st.error().text());
  }
}

std::optional<std::string> check_credit_gate([[maybe_unused]] platform::AppHandle& app) {
  // Only a zero balance can block; the settings (and the token behind them) are read only then.
  if (credit_state.load() != 0) return std::nullopt;
  // A settings file that does not load counts as default settings, which hold no token, so it does
  // not block.
  auto settings = store::load_settings(store::settings_path()).value_or(store::AppSettings{});
  if (!settings.desktop_token) return std::nullopt;
  return std::string(names::kBlockedNoCredits);
}

Status set_hotkey(std::string_view text) {
  auto* cell = hotkey_manager_cell();
  // Runs under the cell mutex, the same lock the listener takes for its id check.
  if (!cell) return Error("HotkeyManager not initialized");
  std::lock_guard lock(cell->mu);
  return cell->manager->set_hotkey(text);
}

}  // namespace qm::system
