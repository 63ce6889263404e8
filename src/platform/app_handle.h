// Platform seam used by the engine: the running application's windows and events.
// Payloads are JSON values (null for "no payload"), serialised by the JSON writer, never by hand.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm::platform {

struct MonitorSize {
  int width = 0;  // logical pixels
  int height = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // An event to every page of every window.
  virtual Status emit_all(std::string_view event, const nlohmann::json& payload = nullptr) = 0;
  // An event sent through one window's handle; it reaches the listeners of every page.
  virtual Status emit_via(std::string_view label, std::string_view event, const nlohmann::json& payload = nullptr) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;

  // May be called from any thread; never blocks on the main loop while the caller holds an engine
  // lock (the real shell posts the work to the main thread and returns).
};

}  // namespace qm::platform
