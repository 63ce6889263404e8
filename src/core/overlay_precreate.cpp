/*
 * Describes the overlay window's options and creates it hidden on the primary monitor at start-up,
 * so that later hotkeys only show and hide it.
 */
#include "core/overlay_precreate.h"

#include "common/log.h"
#include "common/names.h"
#include "core/overlay_window.h"

namespace qm::core {

platform::WindowOptions recording_window_options(platform::WindowPosition at) {
  platform::WindowOptions o;
  o.label = names::kOverlayWindow;
  o.page = "recording.html";
  o.title = "Recording";
  o.width = kOverlayWidth;
  o.height = 50;
  o.position = at;
  o.resizable = false;
  o.decorations = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.shadow = false;
  o.transparent = true;
  o.visible = false;
  // The transcript is pasted into the focused application while the overlay is shown.
  o.focus = false;
  o.accept_focus = false;
  o.browser_args = {"--disable-lcd-text"};
  return o;
}

Status precreate_recording_window(platform::WebShell& shell) {
  log::info(log::kLib, "Pre-creating recording window (hidden)");
  // With no primary monitor, overlay_position gives (0, 0), so the window is still created, at the
  // top-left corner.
  const OverlayPosition p = overlay_position(shell.primary_monitor());
  return shell.create_window(recording_window_options({p.x, p.y}));
}

}  // namespace qm::core
