// The notification-area icon: tooltip, the one "Exit" item, and a left click that brings back the
// main window. Built once at start-up; the icon is kept here for the rest of the run.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/tray.h"
#include "platform/web_shell.h"

namespace qm::system {

inline constexpr std::string_view kTrayTooltip = "Quillmoran - AI Dictation";
inline constexpr std::string_view kQuitItem = "quit";
inline constexpr std::string_view kQuitText = "Exit";

// What the user did with the icon. Only a left button coming up counts.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  Kind kind = Kind::click;
  Button button = Button::left;
  bool up = true;  // a click: the button went up (false: it went down)
};

// Builds the icon with the given image through the platform's facility and keeps it. Main thread.
Status create_tray(platform::WebShell& shell, platform::TrayImage icon);

// "quit": logs "Quitting app" and asks the shell to exit with 0; any other id: nothing.
void on_tray_menu_event(platform::WebShell& shell, std::string_view item_id);
// A left release: logs "Tray icon left-clicked", then shows "main" and asks it to take the focus.
void on_tray_icon_event(platform::WebShell& shell, const TrayIconEvent& event);

// What a close request does to a window: "main" is hidden while a notification area is there to
// bring it back, and minimized while there is none (the log says why, once each time the area is
// found missing); every other window is hidden. Main thread.
platform::CloseAction on_close_request(std::string_view label);

// Removes the kept icon (before the process image is replaced); main thread.
void drop_tray();
bool tray_shown();

}  // namespace qm::system
