// The asynchronous runtime (an io_context on a few worker threads) and the pool for blocking work.
#pragma once

#include <utility>  // before Asio: coroutine support of Boost 1.74 with g++ 12

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace qm::core {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 2);
  ~Runtime();  // stops the workers and joins them
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  // A new strand: the tasks that share one connection run on one strand.
  asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(io_); }
  asio::thread_pool& blocking() { return blocking_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
};

// The process-wide runtime, made on first use; it lives until the process ends.
Runtime& runtime();

}  // namespace qm::core
