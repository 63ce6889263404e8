// A thread that owns one X connection: it dispatches the connection's events and runs the
// work other threads hand to it, so that the connection is only ever touched by this thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "platform/linux/x11_conn.h"

namespace qm::platform::linux_backend::x11 {

class Pump {
 public:
  struct Handlers {
    std::function<void(XEvent&)> on_event;
    // Called once on the pump thread when the connection is lost; the thread then ends.
    std::function<void()> on_broken;
    // When set, called on the pump thread about every 100 ms for as long as it answers true (it
    // has periodic work left); after a false it is called again once an event or a call has been
    // handled, so that an idle pump sleeps until the server or a caller wakes it.
    std::function<bool()> on_tick;
  };

  explicit Pump(std::unique_ptr<Conn> conn);
  ~Pump();  // stops and joins the thread
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  Status start(Handlers handlers);
  void stop();

  Conn& conn() { return *conn_; }
  bool alive();

  // Runs work on the pump thread and waits for it. False when the thread is gone or the work
  // did not finish within the timeout; work that had already started then still runs to its
  // end, so it must own what it touches (capture shared state, not the caller's locals).
  bool call(std::function<void()> work, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // call() for work with an answer: nothing when the work did not finish in time.
  template <class F>
  auto ask(F work, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      -> std::optional<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto out = std::make_shared<std::optional<R>>();
    if (!call([work = std::move(work), out]() mutable { out->emplace(work()); }, timeout)) return std::nullopt;
    return std::move(*out);
  }

 private:
  void loop();
  void wake();

  std::unique_ptr<Conn> conn_;
  Handlers handlers_;
  std::thread thread_;
  int wake_fd_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  struct Job {
    std::function<void()> work;
    std::shared_ptr<int> state;  // 0 queued, 1 done, 2 dropped
  };
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool dead_ = false;
};

}  // namespace qm::platform::linux_backend::x11
