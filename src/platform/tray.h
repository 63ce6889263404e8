// Platform seam: an icon in the notification area with a tooltip, a menu and a left-click action.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm::platform {

// 8-bit RGBA rows, top to bottom: width * height * 4 bytes.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct TrayMenuItem {
  std::string id;    // handed to on_menu when the item is chosen
  std::string text;  // shown as is (no mnemonics)
  bool enabled = true;
};

struct TrayOptions {
  std::string id;  // the icon's identifier; empty for the facility's default
  std::string tooltip;
  TrayImage icon;
  std::vector<TrayMenuItem> menu;  // opened by the facility on a right click, never on a left click
  // Both run on the main thread, from the event loop.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void()> on_activate;  // the left button released over the icon
};

// One icon in the notification area. Dropping it removes the icon; after that no callback runs.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Which host shows it: "status_notifier", "xembed", "fake", ...
  virtual std::string_view host() const = 0;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Main thread only, like dropping the icon.
  virtual Result<std::unique_ptr<TrayIcon>> create(TrayOptions options) = 0;
  // Whether a notification area that shows this facility's icons is there now: while icons it built
  // are there, one of the kind that shows them. One may come and go while the program runs. Main
  // thread.
  virtual bool host_present() = 0;
};

// The checks every facility makes before it builds an icon: an image of the size it claims.
Status check_tray_options(const TrayOptions& options);

// Process-wide instance. Until one is installed: a facility that cannot build icons.
std::shared_ptr<TrayFacility> tray();
void set_tray(std::shared_ptr<TrayFacility> t);

}  // namespace qm::platform
