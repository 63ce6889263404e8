// One dictation, from its recording start to the end of its stream: its generation, its own stop
// flag, a way to end its stream, and what its tasks work with.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "audio/sample_buffer.h"
#include "store/settings.h"

namespace qm::core {

class DictationSession {
 public:
  explicit DictationSession(std::uint64_t generation) : generation_(generation) {}
  std::uint64_t generation() const { return generation_; }

  // Written by the hotkey action before it spawns the task that reads them: the settings, the
  // recorder's sample buffer and its rate for the stream and polling tasks (at the start), the
  // length in whole seconds for the pipeline (at the stop).
  store::AppSettings settings;
  audio::SharedSampleBuffer samples;
  std::uint32_t sample_rate = 0;
  std::uint64_t seconds = 0;

  // Set at the stop (after the capture has ended): the polling task sends its last block.
  std::atomic<bool> stop{false};
  // Set by the stream task when the service refused the start because the account has no credits
  // left: the end of the recording then fails at once and the overlay shows the no-credits notice.
  std::atomic<bool> refused_for_credits{false};

  bool cancelled() const { return cancelled_.load(); }
  // Ends the dictation's stream: no more audio, no transcript, its connection dropped. Idempotent.
  void cancel() {
    std::function<void()> c;
    {
      std::lock_guard l(mu_);
      if (cancelled_.exchange(true)) return;
      c = std::move(canceller_);
    }
    stop = true;
    if (c) c();
  }
  // The stream task's way of aborting its work; runs at once when the session is already cancelled.
  void set_canceller(std::function<void()> c) {
    {
      std::lock_guard l(mu_);
      if (!cancelled_) {
        canceller_ = std::move(c);
        return;
      }
    }
    if (c) c();
  }
  // The stream task has ended: a later cancel no longer reaches it. False when it was cancelled
  // first (its outcome is then of no use).
  bool settle() {
    std::lock_guard l(mu_);
    canceller_ = nullptr;
    return !cancelled_;
  }

 private:
  const std::uint64_t generation_;
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  std::function<void()> canceller_;
};

}  // namespace qm::core
