// The overlay window "recording": created hidden once at start-up, then only shown and hidden.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/names.h"
#include "common/result.h"
#include "platform/app_handle.h"

namespace qm::core {

inline constexpr int kOverlayWidth = 280;

struct OverlayPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
// x = (W - kOverlayWidth) / 2, y = H * 0.82 (32-bit float), (0, 0) without a monitor.
OverlayPosition overlay_position(std::optional<platform::MonitorSize> monitor);

// Emits "recording_reset" through the window and shows it; a missing window is no failure.
Status reset_recording_window(platform::AppHandle& handle);
// Hides the window if it exists; failures are ignored.
void hide_recording_window(platform::AppHandle& handle);
// Emits "state_changed" "idle", then hides the window; failures are ignored.
void emit_idle_and_hide_overlay(platform::AppHandle& handle);

}  // namespace qm::core
