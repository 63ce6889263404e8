// Small awaitable building blocks for Boost.Asio 1.74 coroutines (which has no channels and no
// asynchronous mutex): an asynchronous mutex, the bounded audio channel of a dictation and its
// one-shot result channel. State is guarded by a plain mutex held only for a few instructions;
// waiting coroutines are resumed through their own executor, never inline.
#pragma once

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace qm::core {

namespace asio = boost::asio;

namespace detail {
// Turns an Asio completion handler into a copyable callable that resumes it through its executor.
template <class... T, class Handler>
std::function<void(T...)> resumer(Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  return [h](T... values) mutable {
    auto ex = asio::get_associated_executor(*h);
    asio::post(ex, [h, ... v = std::move(values)]() mutable { (*h)(std::move(v)...); });
  };
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Asynchronous mutex: lock() from a coroutine, lock_blocking() from a thread of the blocking pool.
class AsyncMutex;

class [[nodiscard]] AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* m) : m_(m) {}
  AsyncLock(AsyncLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~AsyncLock() { unlock(); }
  void unlock();

 private:
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<AsyncLock> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto resume = detail::resumer(std::move(handler));
          std::unique_lock l(mu_);
          if (locked_) {
            waiters_.push_back(std::move(resume));
            return;
          }
          locked_ = true;
          l.unlock();
          resume();
        },
        asio::use_awaitable);
    co_return AsyncLock(this);
  }

  AsyncLock lock_blocking() {
    std::unique_lock l(mu_);
    if (!locked_) {
      locked_ = true;
      return AsyncLock(this);
    }
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto flag = std::make_shared<bool>(false);
    waiters_.push_back([done, flag] {
      std::lock_guard g(done->first);
      *flag = true;
      done->second.notify_all();
    });
    l.unlock();
    std::unique_lock w(done->first);
    done->second.wait(w, [&] { return *flag; });
    return AsyncLock(this);
  }

 private:
  friend class AsyncLock;
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard l(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();  // ownership passes straight to the next waiter
    }
    next();
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

inline void AsyncLock::unlock() {
  if (m_) std::exchange(m_, nullptr)->unlock();
}

// A value slot behind an asynchronous mutex (ws_session, ws_standby).
template <class T>
struct AsyncSlot {
  AsyncMutex mu;
  std::optional<T> value;  // touched only while mu is held

  asio::awaitable<std::optional<T>> take() {
    auto g = co_await mu.lock();
    std::optional<T> out = std::move(value);
    value.reset();
    co_return out;
  }
  // Stores v; what was there is handed back (the caller drops it outside the lock).
  asio::awaitable<std::optional<T>> replace(T v) {
    auto g = co_await mu.lock();
    std::optional<T> old = std::move(value);
    value = std::move(v);
    co_return old;
  }
  bool has_value_blocking() {
    auto g = mu.lock_blocking();
    return value.has_value();
  }
};

// ---------------------------------------------------------------------------------------------
// The audio channel: bounded (capacity blocks), any number of senders, one receiver. The receiver
// learns the end once every sender is gone; a send fails once the receiver is gone or the channel
// was cancelled; a sender waits while the channel is full.
using AudioBlock = std::vector<std::uint8_t>;

class AudioChannel {
 public:
  enum class Recv { block, end, cancelled };
  struct Received {
    Recv status = Recv::end;
    AudioBlock block;
  };

  explicit AudioChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void add_sender() {
    std::lock_guard l(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::function<void(Received)> w;
    {
      std::lock_guard l(mu_);
      if (--senders_ == 0 && queue_.empty() && recv_waiter_) w = std::exchange(recv_waiter_, nullptr);
    }
    if (w) w(Received{Recv::end, {}});
  }
  void drop_receiver() { close(false); }
  // Ends the channel for both sides: a waiting or later receive answers cancelled, sends fail.
  void cancel() { close(true); }

  asio::awaitable<bool> send(AudioBlock block) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, b = std::move(block)](auto handler) mutable {
          auto done = detail::resumer<bool>(std::move(handler));
          std::unique_lock l(mu_);
          if (!receiver_alive_ || cancelled_) {
            l.unlock();
            done(false);
            return;
          }
          if (recv_waiter_) {  // a receiver waits only on an empty queue: the block goes to it directly
            auto w = std::exchange(recv_waiter_, nullptr);
            l.unlock();
            w(Received{Recv::block, std::move(b)});
            done(true);
            return;
          }
          if (queue_.size() >= capacity_) {
            send_waiters_.push_back(Pending{std::move(b), std::move(done)});
            return;
          }
          queue_.push_back(std::move(b));
          l.unlock();
          done(true);
        },
        asio::use_awaitable);
  }

  asio::awaitable<Received> receive() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Received)>(
        [this](auto handler) {
          auto done = detail::resumer<Received>(std::move(handler));
          std::function<void(bool)> unblocked;
          Received r;
          {
            std::unique_lock l(mu_);
            if (cancelled_) {
              r.status = Recv::cancelled;
            } else if (!queue_.empty()) {
              r.status = Recv::block;
              r.block = std::move(queue_.front());
              queue_.pop_front();
              if (!send_waiters_.empty()) {  // room again: the first waiting sender goes in
                queue_.push_back(std::move(send_waiters_.front().block));
                unblocked = std::move(send_waiters_.front().done);
                send_waiters_.pop_front();
              }
            } else if (senders_ == 0) {
              r.status = Recv::end;
            } else {
              recv_waiter_ = std::move(done);
              return;
            }
          }
          if (unblocked) unblocked(true);
          done(std::move(r));
        },
        asio::use_awaitable);
  }

  std::size_t queued() {
    std::lock_guard l(mu_);
    return queue_.size();
  }

 private:
  struct Pending {
    AudioBlock block;
    std::function<void(bool)> done;
  };
  // The receiver is gone (cancel false) or both sides end (cancel true): queued blocks are
  // dropped and waiting sends fail.
  void close(bool cancel) {
    std::function<void(Received)> w;
    std::deque<Pending> fail;
    {
      std::lock_guard l(mu_);
      if (cancel) {
        cancelled_ = true;
        w = std::exchange(recv_waiter_, nullptr);
      } else {
        receiver_alive_ = false;
      }
      queue_.clear();
      fail.swap(send_waiters_);
    }
    for (auto& p : fail) p.done(false);
    if (w) w(Received{Recv::cancelled, {}});
  }

  std::mutex mu_;
  const std::size_t capacity_;
  std::deque<AudioBlock> queue_;
  std::deque<Pending> send_waiters_;
  std::function<void(Received)> recv_waiter_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  bool cancelled_ = false;
};

// Owning ends of the audio channel (move-only; a copy is a new sender).
class AudioSender {
 public:
  AudioSender() = default;
  explicit AudioSender(std::shared_ptr<AudioChannel> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->add_sender();
  }
  AudioSender(const AudioSender& o) : AudioSender(o.ch_) {}
  AudioSender(AudioSender&& o) noexcept = default;
  AudioSender& operator=(AudioSender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~AudioSender() { reset(); }
  void reset() {
    if (ch_) std::exchange(ch_, nullptr)->drop_sender();
  }
  explicit operator bool() const { return ch_ != nullptr; }
  asio::awaitable<bool> send(AudioBlock b) {
    if (!ch_) co_return false;
    co_return co_await ch_->send(std::move(b));
  }

 private:
  std::shared_ptr<AudioChannel> ch_;
};

class AudioReceiver {
 public:
  AudioReceiver() = default;
  explicit AudioReceiver(std::shared_ptr<AudioChannel> ch) : ch_(std::move(ch)) {}
  AudioReceiver(AudioReceiver&&) noexcept = default;
  AudioReceiver& operator=(AudioReceiver&& o) noexcept {
    reset();
    ch_ = std::move(o.ch_);
    return *this;
  }
  ~AudioReceiver() { reset(); }
  void reset() {
    if (ch_) std::exchange(ch_, nullptr)->drop_receiver();
  }
  asio::awaitable<AudioChannel::Received> receive() { return ch_->receive(); }
  const std::shared_ptr<AudioChannel>& channel() const { return ch_; }

 private:
  std::shared_ptr<AudioChannel> ch_;
};

struct AudioChannelEnds {
  AudioSender sender;
  AudioReceiver receiver;
};
inline AudioChannelEnds make_audio_channel(std::size_t capacity) {
  auto ch = std::make_shared<AudioChannel>(capacity);
  return {AudioSender(ch), AudioReceiver(ch)};
}

// ---------------------------------------------------------------------------------------------
// The one-shot result channel: the stream task sends one value (a text or an error); the
// pipeline waits for it on its blocking thread under a deadline.
class ResultState {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};

class ResultSender {
 public:
  ResultSender() = default;
  explicit ResultSender(std::shared_ptr<ResultState> s) : s_(std::move(s)) {}
  ResultSender(ResultSender&&) noexcept = default;
  ResultSender& operator=(ResultSender&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~ResultSender() { reset(); }
  // False when the receiver is gone (or a value was already sent); the value is dropped then.
  bool send(Result<std::string> v) {
    if (!s_) return false;
    bool ok = false;
    {
      std::lock_guard l(s_->mu);
      if (s_->receiver_alive && !s_->value) {
        s_->value = std::move(v);
        ok = true;
      }
      s_->sender_alive = false;
    }
    s_->cv.notify_all();
    s_.reset();
    return ok;
  }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->sender_alive = false;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<ResultState> s_;
};

class ResultReceiver {
 public:
  enum class Outcome { value, closed, timeout };
  struct Waited {
    Outcome outcome = Outcome::closed;
    std::optional<Result<std::string>> value;
  };

  ResultReceiver() = default;
  explicit ResultReceiver(std::shared_ptr<ResultState> s) : s_(std::move(s)) {}
  ResultReceiver(ResultReceiver&&) noexcept = default;
  ResultReceiver& operator=(ResultReceiver&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~ResultReceiver() { reset(); }
  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard l(s->mu);
    s->receiver_alive = false;
  }
  Waited wait_for(std::chrono::milliseconds timeout) {
    if (!s_) return {};
    std::unique_lock l(s_->mu);
    const bool ready = s_->cv.wait_for(l, timeout, [&] { return s_->value.has_value() || !s_->sender_alive; });
    if (s_->value) return {Outcome::value, std::exchange(s_->value, std::nullopt)};
    return {ready ? Outcome::closed : Outcome::timeout, std::nullopt};
  }

 private:
  std::shared_ptr<ResultState> s_;
};

struct ResultChannelEnds {
  ResultSender sender;
  ResultReceiver receiver;
};
inline ResultChannelEnds make_result_channel() {
  auto s = std::make_shared<ResultState>();
  return {ResultSender(s), ResultReceiver(s)};
}

}  // namespace qm::core
