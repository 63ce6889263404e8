// The X11 clipboard's own thread at rest: its CPU time (the kernel's run time of that one thread) and
// its wake-ups (context switches) over an idle minute, after it owned a text and answered a paste.
// Run under a desktop (scripts/desktop-env.sh).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "platform/linux/x11_clipboard.h"

namespace {

namespace fs = std::filesystem;

std::set<long> own_threads() {
  std::set<long> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) out.insert(std::stol(t.path().filename().string()));
  return out;
}

// Nanoseconds on the processor (schedstat's first field) and context switches of one thread.
struct ThreadUse {
  double run_ns = 0;
  double switches = 0;
};

ThreadUse use_of(long tid) {
  ThreadUse u;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream(dir + "/schedstat") >> u.run_ns;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.find("ctxt_switches:") != std::string::npos) u.switches += std::stod(line.substr(line.find(':') + 1));
  return u;
}

void BM_ClipboardIdle(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no X display (run under scripts/desktop-env.sh)");
    return;
  }
  const auto before = own_threads();
  auto made = qm::platform::linux_backend::make_x11_clipboard();
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  std::shared_ptr<qm::platform::Clipboard> cb = *made;
  long tid = 0;
  for (long t : own_threads())
    if (!before.contains(t)) tid = t;
  (void)cb->write_text("idle");
  (void)std::system("timeout 5 xclip -selection clipboard -o >/dev/null 2>&1");
  const double seconds = static_cast<double>(state.range(0));
  ThreadUse used;
  for (auto _ : state) {
    const ThreadUse a = use_of(tid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const ThreadUse b = use_of(tid);
    used = {b.run_ns - a.run_ns, b.switches - a.switches};
  }
  state.counters["cpu_percent"] = used.run_ns / 1e9 / seconds * 100.0;
  state.counters["wakeups_per_s"] = used.switches / seconds;
  (void)cb->clear();
}
BENCHMARK(BM_ClipboardIdle)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
