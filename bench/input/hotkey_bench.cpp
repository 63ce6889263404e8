// Hotkey latency and the listener's idle cost. On the X display: XTest key event to the action, and
// the whole process at rest. On the in-memory channel: the listener alone (event to action, its own
// CPU and wake-ups at rest, and how long it takes to end once the channel closes).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>
#undef Status

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/env.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_env.h"
#include "platform/fake/fake_hotkeys.h"
#include "platform/hotkey.h"
#include "platform/linux/x11_hotkey.h"
#include "system/hotkey.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return -1;
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double max_of(const std::vector<double>& v) {
  return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

// The listener's and the manager's lines at this level and above only.
void quiet(spdlog::level::level_enum level) {
  for (auto target : {qm::log::kLib, qm::log::kHotkey}) qm::log::get(target)->set_level(level);
}

// Logging and the data folder, once for the whole binary.
void init_once() {
  static const bool done = [] {
    qm::log::init(std::nullopt);
    quiet(spdlog::level::warn);
    auto dir = std::filesystem::temp_directory_path() / ("qm_bench_" + std::to_string(getpid()));
    qm::platform::set_data_dirs(std::make_shared<qm::platform::fake::FakeDirs>(dir, dir));
    return true;
  }();
  (void)done;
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
    init_once();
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
  state.counters["press_mean_ms"] = mean(press);
  state.counters["press_median_ms"] = median(press);
  state.counters["press_max_ms"] = max_of(press);
  state.counters["release_mean_ms"] = mean(release);
  state.counters["release_median_ms"] = median(release);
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

// The whole process while only the listener and the X event thread run, both waiting.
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

// The identifier the listener accepts: the registered hotkey of the process-wide manager (the X11
// one when the display is up, else one on an in-memory facility).
std::uint32_t accepted_id() {
  init_once();
  if (getenv("DISPLAY")) (void)rig();
  if (!qm::system::hotkey_manager_cell()) {
    static auto facility = std::make_shared<qm::platform::fake::FakeHotkeys>();
    auto registry = facility->create_registry();
    auto manager = std::make_unique<qm::system::HotkeyManager>(std::move(*registry));
    (void)manager->set_hotkey("Ctrl+Shift+KeyV");
    qm::system::set_hotkey_manager_cell(manager);
  }
  auto* cell = qm::system::hotkey_manager_cell();
  std::lock_guard lock(cell->mu);
  return cell->manager->current_hotkey()->id;
}

// A listener thread of its own on an in-memory channel, with an action that notes when it ran.
struct FakeListener {
  std::shared_ptr<qm::platform::fake::FakeHotkeys> hotkeys = std::make_shared<qm::platform::fake::FakeHotkeys>();
  std::uint32_t id = accepted_id();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> calls;
  std::atomic<pid_t> tid{0};
  std::thread thread;

  FakeListener() {
    // The listener takes the installed channel when it starts.
    qm::platform::set_hotkeys(hotkeys);
    auto app = std::make_shared<qm::platform::fake::FakeAppHandle>();
    thread = std::thread([this, app] {
      tid = gettid();
      qm::system::hotkey_listener_thread(app, [this] {
        std::lock_guard lock(mu);
        calls.push_back(Clock::now());
        cv.notify_all();
        return qm::Status{};
      });
    });
    while (!tid) std::this_thread::sleep_for(1ms);
  }
  ~FakeListener() {
    if (thread.joinable()) stop();
  }

  // Sends one event and waits for the action: the time between the two.
  std::optional<double> event_to_action(qm::platform::HotkeyState edge) {
    std::unique_lock lock(mu);
    const auto n = calls.size();
    lock.unlock();
    const auto t0 = Clock::now();
    hotkeys->send({id, edge});
    lock.lock();
    if (!cv.wait_for(lock, 2s, [&] { return calls.size() > n; })) return std::nullopt;
    return ms(calls[n] - t0);
  }

  // Closes the channel and waits for the thread to end: the time that took.
  double stop() {
    quiet(spdlog::level::off);  // the two lines of a closed channel
    const auto t0 = Clock::now();
    hotkeys->close("benchmark done");
    thread.join();
    const double took = ms(Clock::now() - t0);
    quiet(spdlog::level::warn);
    return took;
  }

  double cpu_ms() {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1;
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }

  // The times the thread went to sleep of its own accord.
  long wakeups() {
    std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
  }
};

// The listener alone: an event on the channel to the action, at random moments of its idle wait.
void BM_ChannelToAction(benchmark::State& state) {
  FakeListener listener;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap_ms(60, 160);
  std::vector<double> waits;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
      auto edge = i % 2 ? qm::platform::HotkeyState::released : qm::platform::HotkeyState::pressed;
      if (auto w = listener.event_to_action(edge)) waits.push_back(*w);
    }
  }
  state.counters["mean_ms"] = mean(waits);
  state.counters["median_ms"] = median(waits);
  state.counters["max_ms"] = max_of(waits);
  state.counters["events_seen"] = static_cast<double>(waits.size());
}
BENCHMARK(BM_ChannelToAction)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The listener alone at rest: its own CPU time and wake-ups over the period.
void BM_ListenerThreadIdle(benchmark::State& state) {
  FakeListener listener;
  std::this_thread::sleep_for(100ms);
  const double seconds = static_cast<double>(state.range(0));
  double cpu = 0;
  long woke = 0;
  for (auto _ : state) {
    const double c0 = listener.cpu_ms();
    const long w0 = listener.wakeups();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    cpu = listener.cpu_ms() - c0;
    woke = listener.wakeups() - w0;
  }
  state.counters["cpu_ms"] = cpu;
  state.counters["cpu_percent"] = cpu / 1e3 / seconds * 100.0;
  state.counters["wakeups_per_s"] = static_cast<double>(woke) / seconds;
}
BENCHMARK(BM_ListenerThreadIdle)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A closed channel ends the listener: the time from the close to the thread's end.
void BM_ListenerStop(benchmark::State& state) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> idle_ms(10, 110);
  std::vector<double> stops;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      FakeListener listener;
      std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms(rng)));
      stops.push_back(listener.stop());
    }
  }
  state.counters["mean_ms"] = mean(stops);
  state.counters["max_ms"] = max_of(stops);
}
BENCHMARK(BM_ListenerStop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
