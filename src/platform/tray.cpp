/*
 * Supplies the process-wide tray facility through a ProcessSlot whose fallback, NoTray, refuses
 * every icon and reports no host, and holds the image check that facilities run before building an
 * icon.
 */
#include "platform/tray.h"

#include "platform/slot.h"

namespace qm::platform {
namespace {

class NoTray final : public TrayFacility {
 public:
  Result<std::unique_ptr<TrayIcon>> create(TrayOptions) override {
    return Error("No notification area on this system");
  }
  bool host_present() override { return false; }
};

using Slot = ProcessSlot<TrayFacility, NoTray>;

}  // namespace

Status check_tray_options(const TrayOptions& options) {
  const auto& img = options.icon;
  // Each side must be 1 to 4096 pixels; a zero or negative size is refused before any byte count
  // is worked out.
  if (img.width <= 0 || img.height <= 0 || img.width > 4096 || img.height > 4096)
    return Error("Tray icon image has no usable size (" + std::to_string(img.width) + "x" + std::to_string(img.height) +
                 ")");
  // Computed in size_t; a 16x16 icon needs 16 * 16 * 4 = 1024 bytes, no more and no fewer.
  const auto want = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4;
  if (img.rgba.size() != want)
    return Error("Tray icon image holds " + std::to_string(img.rgba.size()) + " bytes, " + std::to_string(want) +
                 " expected");
  return {};
}

std::shared_ptr<TrayFacility> tray() {
  return Slot::get();
}
void set_tray(std::shared_ptr<TrayFacility> t) {
  // Passing nullptr puts a NoTray back, so tray() never returns null.
  Slot::set(std::move(t));
}

}  // namespace qm::platform
