// The notification-area icon on Linux. Two hosts: a StatusNotifierItem on the session bus (its menu
// exported as com.canonical.dbusmenu) where org.kde.StatusNotifierWatcher is on the bus, and the
// XEmbed system tray (GtkStatusIcon) otherwise. Everything runs on the GTK main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/tray.h"

namespace qm::platform::linux_backend {

enum class TrayHost {
  automatic,        // the StatusNotifierItem when a watcher is on the session bus, else XEmbed
  status_notifier,  // always the StatusNotifierItem (registered whenever a watcher appears)
  xembed,           // always the XEmbed icon
};

// GTK must be initialised before an XEmbed icon is created.
std::shared_ptr<TrayFacility> make_tray(TrayHost host = TrayHost::automatic);

inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

// For tests and diagnostics, main thread only. The XEmbed icon's X window and whether a tray has
// embedded it; the bus name of a StatusNotifierItem. Empty or false for the other host.
std::optional<unsigned long> xembed_window(const TrayIcon& icon);
bool xembed_embedded(const TrayIcon& icon);
std::string status_notifier_name(const TrayIcon& icon);

}  // namespace qm::platform::linux_backend
