#include "audio/level_monitor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/downmix.h"
#include "common/names.h"
#include "common/process_state.h"
#include "platform/app_handle.h"

namespace qm::audio {
namespace {

struct Threads {
  std::mutex control;  // one start or stop at a time
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;  // the newest loop's; older loops end
  std::atomic<std::size_t> alive{0};
  std::thread owned;

  ~Threads() {
    {
      std::lock_guard lock(mu);
      ++generation;
    }
    cv.notify_all();
    if (owned.joinable()) owned.join();
  }
};

Threads& threads() {
  static Threads t;
  return t;
}

void run_loop(const std::shared_ptr<platform::AppHandle>& app, const SharedLevel& level, std::uint64_t mine) {
  auto& t = threads();
  ++t.alive;
  for (;;) {
    if (!qm::mic_monitor_running.load()) break;
    {
      std::lock_guard lock(t.mu);
      if (t.generation != mine) break;
    }
    const float value = level ? finite_or_zero(level->load(std::memory_order_relaxed)) : 0.0f;
    if (app) (void)app->emit_all(names::kEventMicLevel, value);
    std::unique_lock lock(t.mu);
    if (t.cv.wait_for(lock, kMicLevelInterval, [&] { return t.generation != mine; })) break;
  }
  --t.alive;
}

// A new generation: every loop of an older one ends at its next check (woken at once).
std::uint64_t claim_generation() {
  auto& t = threads();
  std::uint64_t mine;
  {
    std::lock_guard lock(t.mu);
    mine = ++t.generation;
  }
  t.cv.notify_all();
  return mine;
}

// Claims a new generation and joins the loop started last; the caller holds the control mutex.
std::uint64_t end_owned_loop() {
  auto& t = threads();
  const std::uint64_t mine = claim_generation();
  std::thread previous;
  {
    std::lock_guard lock(t.mu);
    previous = std::move(t.owned);
  }
  if (previous.joinable()) previous.join();
  return mine;
}

}  // namespace

void mic_monitor_thread(std::shared_ptr<platform::AppHandle> app, SharedLevel level) {
  run_loop(app, level, claim_generation());
}

void start_mic_monitor_thread(std::shared_ptr<platform::AppHandle> app, SharedLevel level) {
  auto& t = threads();
  std::lock_guard control(t.control);
  const std::uint64_t mine = end_owned_loop();
  std::thread next([app = std::move(app), level = std::move(level), mine] { run_loop(app, level, mine); });
  std::lock_guard lock(t.mu);
  t.owned = std::move(next);
}

void stop_mic_monitor_thread() {
  qm::mic_monitor_running.store(false);
  auto& t = threads();
  std::lock_guard control(t.control);
  (void)end_owned_loop();
}

std::size_t mic_monitor_threads_alive() {
  return threads().alive.load();
}

}  // namespace qm::audio
