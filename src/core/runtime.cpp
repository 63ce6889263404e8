/*
 * Runs a shared io_context on worker threads, plus a separate pool for blocking jobs; runtime()
 * creates the single instance, with two threads of each, on first use.
 */
#include "core/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include "common/log.h"

namespace qm::core {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      // A task's exception is logged and run() is entered again, so the worker thread survives it.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::error(log::kApp, "Runtime task failed: {}", log::esc(e.what()));
        }
      }
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

Runtime& runtime() {
  // Never destroyed: tasks may still run while static objects go away at exit.
  static Runtime* rt = new Runtime(2, 2);
  return *rt;
}

}  // namespace qm::core
