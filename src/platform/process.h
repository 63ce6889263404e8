// Platform seam: restarting the running program in place.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"

namespace qm::platform {

class Process {
 public:
  virtual ~Process() = default;
  // Work that must end before the process image is replaced (a keyboard grab, the tray icon, the
  // log), and optionally the work that brings it back when the restart then fails. Before-hooks
  // run in the order they were added; failure hooks of the hooks that ran, in the reverse order.
  virtual void on_restart(std::function<void()> before, std::function<void()> if_failed = {}) = 0;
  // Replaces the process image with the same executable and arguments; does not return when that
  // works. Otherwise answers the error and the program runs on. A restart that cannot work (no
  // executable to start) is refused before any hook runs. Call it on the main thread.
  virtual Status restart() = 0;
};

// Process-wide instance. Until one is installed restart() fails and hooks are dropped.
std::shared_ptr<Process> process();
void set_process(std::shared_ptr<Process> p);

}  // namespace qm::platform
