// Hotkey latency (XTest key event to the event seen) and the listener's idle CPU, on the X display.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/env.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_env.h"
#include "platform/hotkey.h"
#include "platform/linux/x11_hotkey.h"
#include "system/hotkey.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Sends key events the way a keyboard would, through XTest.
struct Sender {
  Display* dpy = XOpenDisplay(nullptr);
  KeyCode code(KeySym s) const { return XKeysymToKeycode(dpy, s); }
  void key(KeySym s, bool down) {
    XTestFakeKeyEvent(dpy, code(s), down ? True : False, CurrentTime);
    XSync(dpy, False);
  }
  ~Sender() {
    if (dpy) XCloseDisplay(dpy);
  }
};

// The listener with an action that notes when it was called.
struct ListenerRig {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> calls;
  bool ok = false;

  ListenerRig() {
    qm::log::init(std::nullopt);
    spdlog::set_level(spdlog::level::warn);
    auto dir = std::filesystem::temp_directory_path() / ("qm_bench_" + std::to_string(getpid()));
    qm::platform::set_data_dirs(std::make_shared<qm::platform::fake::FakeDirs>(dir, dir));
    qm::platform::set_hotkeys(qm::platform::linux_backend::make_x11_hotkeys());
    auto app = std::make_shared<qm::platform::fake::FakeAppHandle>();
    ok = !!qm::system::init_hotkey_manager("Ctrl+Shift+KeyV", app, [this] {
      std::lock_guard lock(mu);
      calls.push_back(Clock::now());
      cv.notify_all();
      return qm::Status{};
    });
  }
  std::optional<Clock::time_point> wait_call(std::size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 2s, [&] { return calls.size() >= n; })) return std::nullopt;
    return calls[n - 1];
  }
};

ListenerRig& rig() {
  static auto* r = new ListenerRig;
  return *r;
}

void BM_HotkeyToListener(benchmark::State& state) {
  auto& r = rig();
  if (!r.ok || !getenv("DISPLAY")) {
    state.SkipWithError("no hotkey (is DISPLAY set?)");
    return;
  }
  Sender s;
  std::vector<double> press, release;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      std::size_t n;
      {
        std::lock_guard lock(r.mu);
        n = r.calls.size();
      }
      s.key(XK_Control_L, true);
      s.key(XK_Shift_L, true);
      auto t0 = Clock::now();
      s.key(XK_v, true);
      auto t1 = r.wait_call(n + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 7) % 40));
      auto t2 = Clock::now();
      s.key(XK_v, false);
      auto t3 = r.wait_call(n + 2);
      s.key(XK_Shift_L, false);
      s.key(XK_Control_L, false);
      if (t1) press.push_back(ms(*t1 - t0));
      if (t3) release.push_back(ms(*t3 - t2));
      std::this_thread::sleep_for(30ms);
    }
  }
  state.counters["press_median_ms"] = median(press);
  state.counters["release_median_ms"] = median(release);
  state.counters["press_max_ms"] = press.empty() ? -1 : *std::max_element(press.begin(), press.end());
  state.counters["holds_seen"] = static_cast<double>(std::min(press.size(), release.size()));
}
BENCHMARK(BM_HotkeyToListener)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The X11 backend alone: XTest event to the channel, polled every 1 ms.
void BM_HotkeyToChannel(benchmark::State& state) {
  if (!getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY not set");
    return;
  }
  auto backend = qm::platform::linux_backend::make_x11_hotkeys();
  auto reg = backend->create_registry();
  if (!reg) {
    state.SkipWithError("no registry");
    return;
  }
  qm::platform::HotkeyCombo c;
  c.modifiers.ctrl = c.modifiers.alt = true;
  c.code = "KeyJ";
  if (!(*reg)->register_hotkey(c)) {
    state.SkipWithError("cannot register");
    return;
  }
  Sender s;
  auto wait_event = [&]() -> std::optional<Clock::time_point> {
    auto end = Clock::now() + 2s;
    while (Clock::now() < end) {
      auto p = backend->try_recv();
      if (p.kind == qm::platform::HotkeyPoll::Kind::event) return Clock::now();
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  };
  std::vector<double> press;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      s.key(XK_Control_L, true);
      s.key(XK_Alt_L, true);
      auto t0 = Clock::now();
      s.key(XK_j, true);
      auto t1 = wait_event();
      s.key(XK_j, false);
      (void)wait_event();
      s.key(XK_Alt_L, false);
      s.key(XK_Control_L, false);
      if (t1) press.push_back(ms(*t1 - t0));
    }
  }
  state.counters["press_median_ms"] = median(press);
}
BENCHMARK(BM_HotkeyToChannel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The whole process while only the listener (50 ms poll) and the X event thread run.
void BM_ListenerIdleCpu(benchmark::State& state) {
  if (!rig().ok) {
    state.SkipWithError("no hotkey");
    return;
  }
  const double seconds = static_cast<double>(state.range(0));
  double used = 0;
  for (auto _ : state) {
    double c0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    used = cpu_seconds() - c0;
  }
  state.counters["cpu_ms"] = used * 1000.0;
  state.counters["cpu_percent"] = used / seconds * 100.0;
}
BENCHMARK(BM_ListenerIdleCpu)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
