/*
 * Runs the end of a dictation. The watcher coroutine hands finish_recording to the blocking pool,
 * which polls the session slot for this generation's pair, drops the audio sender so the stream
 * can end, and waits for the transcript. It then moves the state machine through completion, types
 * the text under the typing lock, returns to idle and records usage and history. On failure the
 * watcher cancels the session; only if that dictation is still current does it reset the state
 * machine, report the error and hide the overlay.
 */
#include "core/pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/names.h"
#include "common/text.h"
#include "core/dictation_session.h"
#include "core/engine.h"
#include "core/engine_timings.h"
#include "core/overlay_window.h"
#include "core/pipeline_task.h"
#include "core/runtime.h"
#include "platform/app_handle.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/usage.h"

namespace qm::core {

namespace {

constexpr std::string_view kNoCreditsError = "The service refused the dictation: no credits left";

using SteadyClock = std::chrono::steady_clock;

// Runs f on the pool for blocking work; the coroutine resumes on its own executor afterwards.
// An exception that escapes f becomes the "panicked" error.
template <class F>
asio::awaitable<Status> run_blocking(F f) {
  // async_initiate suspends the awaiting coroutine until done is called with f's Status from a
  // pool thread.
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

Result<SessionPair> wait_for_ws_session(EngineShared& engine, std::uint64_t generation,
                                        const DictationSession* session) {
  auto& slot = engine.ws_session;
  const auto t = timings();
  // The deadline is fixed once from session_wait; with the defaults the slot is checked about
  // every 50 ms for up to 5 s, roughly a hundred looks.
  const auto deadline = SteadyClock::now() + t.session_wait;
  for (;;) {
    {
      auto g = slot.mu.lock_blocking();
      // Only a pair of this generation is taken; a pair left by another dictation stays in the
      // slot and is not consumed by this call.
      if (slot.value && slot.value->generation == generation) {
        SessionPair p = std::move(*slot.value);
        slot.value.reset();
        return p;
      }
    }
    // The credit refusal is checked after the slot, so a pair that arrived anyway is still used,
    // and before the deadline, so the failure comes at once instead of after the full wait.
    if (session && session->refused_for_credits.load()) return Error(std::string(kNoCreditsError));
    if (SteadyClock::now() >= deadline) return Error("WS session not ready");
    // The sleep is capped at the time left, so the last look happens at the deadline rather than
    // up to one poll interval after it.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(t.session_poll, deadline - SteadyClock::now()));
  }
}

Status finish_recording(EngineShared& engine, platform::AppHandle& handle, const DictationSession& session) {
  const auto t = timings();
  const auto t0 = SteadyClock::now();
  log::info(log::kApp, "[timing] Recording duration: {}s \u2014 starting transcription", session.seconds);

  auto pair = wait_for_ws_session(engine, session.generation(), &session);
  if (!pair) return std::move(pair).error();
  log::info(log::kApp, "[timing] WS handle ready: {}ms after stop", ms_since(t0));

  pair->audio.reset();  // with the polling task's sender gone too, the stream sends the end message
  const auto t1 = SteadyClock::now();
  auto waited = pair->result.wait_for(t.result_wait);
  pair->result.reset();
  log::info(log::kApp, "[timing] Server response: {}ms (end\u2192result)", ms_since(t1));
  // A timeout and a closed channel get distinct messages, while an error from the service is
  // passed through unchanged.
  if (waited.outcome == ResultReceiver::Outcome::timeout) return Error("WS transcript timeout");
  if (waited.outcome == ResultReceiver::Outcome::closed || !waited.value) return Error("WS result channel closed");
  if (!waited.value->ok()) return waited.value->error();
  const std::string text = std::move(waited.value->value());
  log::info(log::kApp, "WS transcription succeeded");
  log::info(log::kApp, "[timing] Total stop\u2192text: {}ms", ms_since(t0));
  log::info(log::kApp, "Transcription: \"{}\"", log::esc(text, 4000));

  auto& state_machine = engine.state_machine;
  {
    std::lock_guard l(state_machine.mu);
    // A refused transition returns before anything is emitted or typed.
    auto r = state_machine.machine.transition(StateEvent::transcription_completed(text));
    if (!r) return r.error();
  }
  if (auto st = handle.emit_all(names::kEventTranscriptionResult, text); !st)
    return Error("Failed to emit transcription result: " + st.error().message);

  log::info(log::kApp, "Typing text...");
  if (auto st = handle.emit_all(names::kEventStateChanged, names::kStateInputting); !st)
    return Error("Failed to emit event: " + st.error().message);
  {
    // Not under input_simulator.mu: the hotkey action looks at the marker with the application
    // object's mutex held, and the paste may wait seconds for the user's keys.
    std::lock_guard l(engine.input_simulator.typing);
    // A failed paste returns before the input_completed transition, leaving the state machine for
    // the watcher to reset.
    if (auto st = engine.text_input(text); !st) return st.error();
    log::info(log::kApp, "Text input complete");
  }

  {
    std::lock_guard l(state_machine.mu);
    auto r = state_machine.machine.transition(StateEvent::input_completed());
    if (!r) return r.error();
  }
  if (auto st = handle.emit_all(names::kEventStateChanged, names::kStateIdle); !st)
    return Error("Failed to emit event: " + st.error().message);
  hide_recording_window(handle);

  // Usage and history are written only after a successful paste, and their emit failures are
  // ignored, unlike the state events above, which abort the pipeline.
  store::record_usage(store::usage_path(), count_chars(text), session.seconds);
  (void)handle.emit_all(names::kEventUsageUpdated);
  store::add_history_entry(store::history_path(), text, static_cast<double>(session.seconds));
  (void)handle.emit_all(names::kEventHistoryUpdated);
  log::info(log::kApp, "Full pipeline complete");
  return {};
}

asio::awaitable<void> transcription_watcher(std::shared_ptr<EngineShared> engine,
                                            std::shared_ptr<platform::AppHandle> handle,
                                            std::shared_ptr<DictationSession> session) {
  auto run = [engine, handle, session]() { return finish_recording(*engine, *handle, *session); };
  // finish_recording blocks on sleeps, the result wait and the paste, so it runs on the blocking
  // pool instead of holding the strand.
  Status st = co_await run_blocking(std::move(run));
  if (st) co_return;
  const std::string text = st.error().message;
  log::error(log::kApp, "Transcription/input failed: {}", log::esc(text, 400));
  session->cancel();  // whatever the stream still does for this dictation is of no use now
  bool current = false;
  {
    // The generation check and the reset share one lock, so a newer dictation started in between
    // cannot be reset by this older failure.
    std::lock_guard l(engine->state_machine.mu);
    current = engine->state_machine.generation == session->generation();
    if (current) engine->state_machine.machine.reset();
  }
  if (!current) co_return;  // a newer recording runs: leave its state and overlay alone
  (void)handle->emit_all(names::kEventError, "Transcription failed: " + text);
  emit_idle_and_hide_overlay(*handle);
  if (session->refused_for_credits.load() && handle->has_window(names::kOverlayWindow)) {
    // After the idle state, which would clear it: the overlay's own no-credits notice.
    (void)handle->emit_via(names::kOverlayWindow, names::kEventRecordingBlocked, names::kBlockedNoCredits);
    (void)handle->show_window(names::kOverlayWindow);
  }
}

void spawn_transcription_watcher(std::shared_ptr<EngineShared> engine, std::shared_ptr<platform::AppHandle> handle,
                                 std::shared_ptr<DictationSession> session) {
  // Each watcher gets a new strand, and the detached spawn discards its completion, so failures
  // show only through the watcher's own log and events.
  asio::co_spawn(runtime().make_strand(),
                 transcription_watcher(std::move(engine), std::move(handle), std::move(session)), asio::detached);
}

}  // namespace qm::core
