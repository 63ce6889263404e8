/*
 * Builds the notification-area icon, keeps it, and answers its events and the windows' close
 * requests. create_tray fills the platform options with the tooltip, the one quit item and two
 * callbacks that capture the shell by pointer. Those callbacks route into on_tray_menu_event and
 * on_tray_icon_event. The icon it gets back goes into the slot from kept_icon, which drop_tray
 * empties and tray_shown tests. on_close_request keeps its own flag for whether the missing-area
 * warning has been logged.
 */
#include "system/tray.h"

#include <memory>
#include <mutex>

#include "common/log.h"
#include "common/names.h"

namespace qm::system {
namespace {

// The icon lives for the whole run; only the main thread touches it.
std::unique_ptr<platform::TrayIcon>& kept_icon() {
  static auto* icon = new std::unique_ptr<platform::TrayIcon>;  // never destroyed: exit runs no handler
  return *icon;
}

}  // namespace

Status create_tray(platform::WebShell& shell, platform::TrayImage icon) {
  log::info(log::kTray, "Creating system tray...");
  platform::TrayOptions o;
  o.tooltip = std::string(kTrayTooltip);
  o.icon = std::move(icon);
  o.menu = {platform::TrayMenuItem{std::string(kQuitItem), std::string(kQuitText), true}};
  platform::WebShell* s = &shell;  // the shell outlives the icon
  o.on_menu = [s](const std::string& id) { on_tray_menu_event(*s, id); };
  o.on_activate = [s] { on_tray_icon_event(*s, TrayIconEvent{}); };
  auto made = platform::tray()->create(std::move(o));
  if (!made) return made.error();
  // Assigning into the slot releases any icon already kept there; the new one stays alive until
  // drop_tray resets it.
  kept_icon() = std::move(*made);
  log::info(log::kTray, "System tray created");
  return {};
}

void on_tray_menu_event(platform::WebShell& shell, std::string_view item_id) {
  if (item_id != kQuitItem) return;
  log::info(log::kTray, "Quitting app");
  shell.quit(0);
}

void on_tray_icon_event(platform::WebShell& shell, const TrayIconEvent& event) {
  if (event.kind != TrayIconEvent::Kind::click || event.button != TrayIconEvent::Button::left || !event.up) return;
  log::info(log::kTray, "Tray icon left-clicked");
  if (!shell.has_window("main")) return;
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
}

platform::CloseAction on_close_request(std::string_view label) {
  static bool told = false;  // main thread only
  if (label != names::kMainWindow) return platform::CloseAction::hide;
  if (platform::tray()->host_present()) {
    // Clearing the flag while the area is present lets the warning be logged again the next time
    // it goes missing.
    told = false;
    return platform::CloseAction::hide;
  }
  if (!told) {
    log::warn(log::kTray,
              "No notification area is there to bring the main window back: a close request minimizes it instead of "
              "hiding it");
    told = true;
  }
  return platform::CloseAction::minimize;
}

void drop_tray() {
  kept_icon().reset();
}

bool tray_shown() {
  return kept_icon() != nullptr;
}

}  // namespace qm::system
