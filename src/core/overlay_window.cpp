/*
 * Computes where the overlay sits, and shows, resets or hides it through the app handle, treating
 * a missing window as nothing to do.
 */
#include "core/overlay_window.h"

#include <cmath>
#include <limits>

namespace qm::core {

OverlayPosition overlay_position(std::optional<platform::MonitorSize> monitor) {
  if (!monitor) return {};
  OverlayPosition p;
  // Example: a 1920 by 1080 monitor gives x = (1920 - 280) / 2 = 820, and y = 1080 * 0.82 = 885.6,
  // truncated to 885.
  p.x = (monitor->width - kOverlayWidth) / 2;
  const float y = static_cast<float>(monitor->height) * 0.82f;
  // The float is checked for NaN and clamped to the int32 range before the cast, because an
  // out-of-range float-to-int conversion is undefined.
  if (std::isnan(y)) {
    p.y = 0;
  } else if (y >= 2147483647.0f) {
    p.y = std::numeric_limits<std::int32_t>::max();
  } else if (y <= -2147483648.0f) {
    p.y = std::numeric_limits<std::int32_t>::min();
  } else {
    p.y = static_cast<std::int32_t>(y);
  }
  return p;
}

Status reset_recording_window(platform::AppHandle& handle) {
  if (!handle.has_window(names::kOverlayWindow)) return {};
  (void)handle.emit_via(names::kOverlayWindow, names::kEventRecordingReset);
  return handle.show_window(names::kOverlayWindow);
}

void hide_recording_window(platform::AppHandle& handle) {
  if (handle.has_window(names::kOverlayWindow)) (void)handle.hide_window(names::kOverlayWindow);
}

void emit_idle_and_hide_overlay(platform::AppHandle& handle) {
  (void)handle.emit_all(names::kEventStateChanged, names::kStateIdle);
  hide_recording_window(handle);
}

}  // namespace qm::core
