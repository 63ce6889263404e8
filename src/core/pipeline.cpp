#include "core/pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <thread>

#include "common/log.h"
#include "common/names.h"
#include "common/text.h"
#include "core/engine_timings.h"
#include "core/overlay_window.h"
#include "core/runtime.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/usage.h"

namespace qm::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Runs f on the pool for blocking work; the coroutine resumes on its own executor afterwards.
// An exception that escapes f becomes the "panicked" error.
template <class F>
asio::awaitable<Status> run_blocking(F f) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      [f = std::move(f)](auto handler) mutable {
        auto done = detail::resumer<Status>(std::move(handler));
        asio::post(runtime().blocking(), [f = std::move(f), done]() mutable {
          Status st;
          try {
            st = f();
          } catch (const std::exception& e) {
            st = Error(std::string("transcription thread panicked: ") + e.what());
          } catch (...) {
            st = Error("transcription thread panicked: unknown failure");
          }
          done(std::move(st));
        });
      },
      asio::use_awaitable);
}

}  // namespace

Result<SessionPair> wait_for_ws_session(WsSessionSlot& slot, std::uint64_t generation) {
  const auto t = timings();
  const auto deadline = SteadyClock::now() + t.session_wait;
  for (;;) {
    {
      auto g = slot.mu.lock_blocking();
      if (slot.value && slot.value->generation == generation) {
        SessionPair p = std::move(*slot.value);
        slot.value.reset();
        return p;
      }
    }
    if (SteadyClock::now() >= deadline) return Error("WS session not ready");
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(t.session_poll, deadline - SteadyClock::now()));
  }
}

Status finish_recording(const PipelineArgs& a) {
  const auto t = timings();
  const auto t0 = SteadyClock::now();
  log::info(log::kApp, "[timing] Recording duration: {}s \u2014 starting transcription", a.seconds);

  auto pair = wait_for_ws_session(*a.ws_session, a.session->generation());
  if (!pair) return std::move(pair).error();
  log::info(log::kApp, "[timing] WS handle ready: {}ms after stop", ms_since(t0));

  pair->audio.reset();  // with the polling task's sender gone too, the stream sends the end message
  const auto t1 = SteadyClock::now();
  auto waited = pair->result.wait_for(t.result_wait);
  pair->result.reset();
  log::info(log::kApp, "[timing] Server response: {}ms (end\u2192result)", ms_since(t1));
  if (waited.outcome == ResultReceiver::Outcome::timeout) return Error("WS transcript timeout");
  if (waited.outcome == ResultReceiver::Outcome::closed || !waited.value) return Error("WS result channel closed");
  if (!waited.value->ok()) return waited.value->error();
  const std::string text = std::move(waited.value->value());
  log::info(log::kApp, "WS transcription succeeded");
  log::info(log::kApp, "[timing] Total stop\u2192text: {}ms", ms_since(t0));
  log::info(log::kApp, "Transcription: \"{}\"", log::esc(text, 4000));

  {
    std::lock_guard l(a.state_machine->mu);
    auto r = a.state_machine->machine.transition(StateEvent::transcription_completed(text));
    if (!r) return r.error();
  }
  if (auto st = a.app->emit_all(names::kEventTranscriptionResult, text); !st)
    return Error("Failed to emit transcription result: " + st.error().message);

  log::info(log::kApp, "Typing text...");
  if (auto st = a.app->emit_all(names::kEventStateChanged, names::kStateInputting); !st)
    return Error("Failed to emit event: " + st.error().message);
  {
    std::lock_guard l(a.input_simulator->mu);
    if (auto st = (*a.text_input)(text); !st) return st.error();
    log::info(log::kApp, "Text input complete");
  }

  {
    std::lock_guard l(a.state_machine->mu);
    auto r = a.state_machine->machine.transition(StateEvent::input_completed());
    if (!r) return r.error();
  }
  if (auto st = a.app->emit_all(names::kEventStateChanged, names::kStateIdle); !st)
    return Error("Failed to emit event: " + st.error().message);
  hide_recording_window(*a.app);

  store::record_usage(store::usage_path(), count_chars(text), a.seconds);
  (void)a.app->emit_all(names::kEventUsageUpdated);
  store::add_history_entry(store::history_path(), text, static_cast<double>(a.seconds));
  (void)a.app->emit_all(names::kEventHistoryUpdated);
  log::info(log::kApp, "Full pipeline complete");
  return {};
}

asio::awaitable<void> transcription_watcher(PipelineArgs a) {
  PipelineArgs job = a;
  auto run = [job]() { return finish_recording(job); };
  Status st = co_await run_blocking(std::move(run));
  if (st) co_return;
  const std::string text = st.error().message;
  log::error(log::kApp, "Transcription/input failed: {}", log::esc(text, 400));
  a.session->cancel();  // whatever the stream still does for this dictation is of no use now
  bool current = false;
  {
    std::lock_guard l(a.state_machine->mu);
    current = a.state_machine->generation == a.session->generation();
    if (current) a.state_machine->machine.reset();
  }
  if (!current) co_return;  // a newer recording runs: leave its state and overlay alone
  (void)a.app->emit_all(names::kEventError, "Transcription failed: " + text);
  emit_idle_and_hide_overlay(*a.app);
}

void spawn_transcription_watcher(PipelineArgs args) {
  asio::co_spawn(runtime().make_strand(), transcription_watcher(std::move(args)), asio::detached);
}

}  // namespace qm::core
