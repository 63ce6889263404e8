// The program's entry: the Linux backends, the application context built on its own thread, and
// the web-view shell with the start-up hook and the command handler. It never returns: the process
// ends with the shell's exit code (or 101 with the reason when start-up or the shell fails).
#pragma once

#include <functional>

namespace qm::platform::linux_gtk {
class WebShellGtk;
}

namespace qm::shell {

struct ProgramHooks {
  // Called once on the main thread, after start-up has completed, from the shell's running loop.
  std::function<void(platform::linux_gtk::WebShellGtk&)> on_started;
};

[[noreturn]] void run_program(const ProgramHooks& hooks = {});

}  // namespace qm::shell
