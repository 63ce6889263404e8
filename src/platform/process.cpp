/*
 * Holds the process-wide Process in a ProcessSlot with NoProcess as its fallback, whose hooks are
 * dropped and whose restart() always fails.
 */
#include "platform/process.h"

#include "platform/slot.h"

namespace qm::platform {
namespace {

class NoProcess final : public Process {
 public:
  void on_restart(std::function<void()>, std::function<void()>) override {}
  Status restart() override { return Error("Restarting is not available on this system"); }
};

using Slot = ProcessSlot<Process, NoProcess>;

}  // namespace

std::shared_ptr<Process> process() {
  return Slot::get();
}
void set_process(std::shared_ptr<Process> p) {
  Slot::set(std::move(p));
}

}  // namespace qm::platform
