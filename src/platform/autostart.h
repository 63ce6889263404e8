// Platform seam: starting the program when the user logs in.
#pragma once

#include <memory>

#include "common/result.h"

namespace qm::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Makes the running executable start at login. A failure leaves the earlier state as it was.
  virtual Status enable() = 0;
  // Removes our start-at-login entry; succeeds when there is none.
  virtual Status disable() = 0;
  // True only while our own entry is there and switched on.
  virtual Result<bool> is_enabled() = 0;
};

// Process-wide instance. Until one is installed every call fails.
std::shared_ptr<Autostart> autostart();
void set_autostart(std::shared_ptr<Autostart> a);

}  // namespace qm::platform
