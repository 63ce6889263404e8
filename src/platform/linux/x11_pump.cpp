/*
 * A Pump runs one thread, loop(), that alone touches its connection. Each round it runs the jobs
 * queued by call(), dispatches pending X events, may run on_tick, then sleeps in poll on the X
 * socket and a wake-up pipe. Callers queue jobs under mu_ and write to the pipe. Each job's state
 * is settled under mu_ by both the waiting caller and the thread. stop() sets stopping_ and joins.
 * A lost connection ends the loop, drops the jobs left and calls on_broken.
 */
#include "platform/linux/x11_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qm::platform::linux_backend::x11 {

Pump::Pump(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

Pump::~Pump() {
  stop();
  for (int fd : wake_fd_)
    if (fd >= 0) ::close(fd);
}

Status Pump::start(Handlers handlers) {
  handlers_ = std::move(handlers);
  // Non-blocking, so wake() never blocks and the drain in loop() stops at an empty pipe.
  if (::pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) return Error("Cannot create a wake-up pipe");
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::exception&) {
    return Error("Cannot start the X event thread");
  }
  return {};
}

void Pump::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

bool Pump::alive() {
  std::lock_guard lock(mu_);
  return !dead_ && !stopping_;
}

void Pump::wake() {
  if (wake_fd_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_[1], &c, 1);
  }
}

bool Pump::call(std::function<void()> work, std::chrono::milliseconds timeout) {
  auto state = std::make_shared<int>(0);
  {
    std::lock_guard lock(mu_);
    if (dead_ || stopping_ || !thread_.joinable()) return false;
    // A call from the pump thread runs inline; queueing it would wait on itself until the timeout.
    if (std::this_thread::get_id() == thread_.get_id()) {
      work();
      return true;
    }
    jobs_.push_back({std::move(work), state});
  }
  wake();
  std::unique_lock lock(mu_);
  bool done = cv_.wait_for(lock, timeout, [&] { return *state != 0; });
  if (!done) {
    *state = 2;  // too late: the thread skips it
    return false;
  }
  // 2 here means the thread ended and dropped the job.
  return *state == 1;
}

void Pump::loop() {
  Display* dpy = conn_->dpy();
  const int xfd = ConnectionNumber(dpy);
  auto last_tick = std::chrono::steady_clock::now();
  bool ticking = handlers_.on_tick != nullptr;
  while (true) {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      jobs.swap(jobs_);
    }
    if (!jobs.empty() && handlers_.on_tick) ticking = true;
    for (auto& job : jobs) {
      {
        std::lock_guard lock(mu_);
        // The work itself runs without the lock, so it may call wake() or queue further jobs.
        if (*job.state != 0) continue;
      }
      job.work();
      std::lock_guard lock(mu_);
      if (*job.state == 0) *job.state = 1;
      cv_.notify_all();
    }
    while (!conn_->broken() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (handlers_.on_event) handlers_.on_event(ev);
      if (handlers_.on_tick) ticking = true;
    }
    if (conn_->broken()) break;
    auto now = std::chrono::steady_clock::now();
    // on_tick runs at most once per 100 ms; its answer decides whether the next poll times out or
    // waits.
    if (ticking && now - last_tick >= std::chrono::milliseconds(100)) {
      last_tick = now;
      ticking = handlers_.on_tick();
      continue;
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    // Without periodic work the thread sleeps until the server or a caller wakes it.
    int n = ::poll(fds, 2, ticking ? 100 : -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char buf[64];
      // Emptied, so the next poll does not return at once.
      while (::read(wake_fd_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      // XPending reads the socket and notices the loss itself.
      XPending(dpy);
    }
  }
  bool broken = conn_->broken();
  std::deque<Job> rest;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    rest.swap(jobs_);
    // Dropped jobs let their waiting callers return false now instead of at their timeout.
    for (auto& job : rest)
      if (*job.state == 0) *job.state = 2;
    cv_.notify_all();
  }
  // Called outside the lock, and only for a lost connection, not for stop().
  if (broken && handlers_.on_broken) handlers_.on_broken();
}

}  // namespace qm::platform::linux_backend::x11
