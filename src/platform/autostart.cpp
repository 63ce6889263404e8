/*
 * Keeps the process-wide start-at-login service in a ProcessSlot; its fallback type, NoAutostart,
 * answers enable, disable and is_enabled with the same error message.
 */
#include "platform/autostart.h"

#include "platform/slot.h"

namespace qm::platform {
namespace {

constexpr const char* kNone = "Start at login is not available on this system";

class NoAutostart final : public Autostart {
 public:
  Status enable() override { return Error(kNone); }
  Status disable() override { return Error(kNone); }
  Result<bool> is_enabled() override { return Error(kNone); }
};

using Slot = ProcessSlot<Autostart, NoAutostart>;

}  // namespace

std::shared_ptr<Autostart> autostart() {
  return Slot::get();
}
void set_autostart(std::shared_ptr<Autostart> a) {
  Slot::set(std::move(a));
}

}  // namespace qm::platform
