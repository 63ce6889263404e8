/*
 * Drives one dictation from the hotkey. A press in idle starts capture and a streaming task; a
 * press in recording stops capture and hands the session to a transcription watcher. The working
 * state lives in EngineShared, whose parts each have their own mutex. The recorder mutex may
 * enclose the state-machine mutex, never the reverse. Each dictation gets a DictationSession
 * stamped with a rising generation, so work left from an earlier dictation can be told apart and
 * cancelled. Failures after the machine has left idle go through give_up, which returns the
 * machine and the UI to idle.
 */
#include "core/app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <limits>

#include "common/log.h"
#include "common/names.h"
#include "core/engine.h"
#include "core/overlay_window.h"
#include "core/pipeline.h"
#include "core/runtime.h"
#include "core/ws_tasks.h"
#include "store/paths.h"
#include "store/settings.h"

namespace qm::core {

namespace {

// Recordings shorter than this many seconds are discarded by stop_dictation and never transcribed.
constexpr float kMinRecordingSecs = 0.3f;

std::string two_decimals(float v) {
  return fmt::format("{:.2f}", v);
}

}  // namespace

// std::round sends halves away from zero, so 2.5 gives 3 and 0.4 gives 0.
std::uint64_t whole_seconds(float duration) {
  // The negated comparison also catches NaN, since NaN fails every comparison.
  if (!(duration > 0.0f)) return 0;  // negative, zero or NaN
  const float r = std::round(duration);
  // This is 2^64, the first float past the uint64_t range. Converting it or anything larger,
  // infinity included, would be undefined, so those saturate.
  if (r >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

QuillmoranApp::QuillmoranApp(std::shared_ptr<EngineShared> engine) : engine_(std::move(engine)) {}

Result<std::unique_ptr<QuillmoranApp>> QuillmoranApp::create(TextInput text_input) {
  log::info(log::kApp, "Creating QuillmoranApp...");
  // The state machine logs "StateMachine initialized"; the other fields start empty, both flags
  // false and the status "connecting".
  auto engine = std::make_shared<EngineShared>(std::move(text_input));
  return std::unique_ptr<QuillmoranApp>(new QuillmoranApp(std::move(engine)));
}

// The two locks are taken one after the other, never together.
bool QuillmoranApp::is_ready() {
  {
    std::lock_guard l(engine_->recorder.mu);
    if (!engine_->recorder.recorder) return false;
  }
  std::lock_guard l(engine_->input_simulator.mu);
  return engine_->input_simulator.marker.has_value();
}

DictationState QuillmoranApp::current_state() {
  std::lock_guard l(engine_->state_machine.mu);
  return engine_->state_machine.machine.state();
}

std::string QuillmoranApp::ws_status() {
  return engine_->ws_status.text();
}

Status QuillmoranApp::set_audio_device(const std::optional<std::string>& device_name) {
  // The new recorder is built before any lock is taken, so a device that fails to open leaves the
  // current recorder in place.
  auto made = audio::AudioRecorder::create(device_name);
  if (!made) return std::move(made).error();
  auto& recorder = engine_->recorder;
  std::unique_ptr<audio::AudioRecorder> old;
  std::shared_ptr<DictationSession> ended;
  {
    std::lock_guard l(recorder.mu);
    old = std::move(recorder.recorder);
    recorder.recorder = std::move(made.value());
    // The state-machine mutex nests inside the recorder mutex here, matching the order used
    // elsewhere.
    if (old && old->is_recording()) {
      // The running recording ends with the old recorder; so does its stream.
      std::lock_guard s(engine_->state_machine.mu);
      ended = engine_->state_machine.current;
    }
    old.reset();  // stops its capture and monitor
  }
  // The session is cancelled only after the recorder mutex is released.
  if (ended) ended->cancel();
  return {};
}

Result<audio::SharedLevel> QuillmoranApp::start_mic_monitor() {
  auto& recorder = engine_->recorder;
  std::lock_guard l(recorder.mu);
  if (!recorder.recorder) return Error("Recorder not initialized");
  if (auto st = recorder.recorder->start_monitor(); !st) return st.error();
  // The level handle is read only after the monitor started successfully.
  return recorder.recorder->monitor_level();
}

void QuillmoranApp::stop_mic_monitor() {
  auto& recorder = engine_->recorder;
  std::lock_guard l(recorder.mu);
  if (recorder.recorder) recorder.recorder->stop_monitor();
}

Status QuillmoranApp::handle_hotkey(const std::shared_ptr<platform::AppHandle>& handle) {
  // The state is read once for the log and the switch. It is read again after the readiness check
  // to refuse the busy states.
  const DictationState a = current_state();
  log::info(log::kApp, "Hotkey triggered, state: {}", to_text(a));
  if (!is_ready()) {
    log::warn(log::kApp, "App not ready, ignoring hotkey");
    return {};
  }
  const DictationState b = current_state();
  if (b == DictationState::transcribing || b == DictationState::inputting || b == DictationState::error) {
    log::warn(log::kApp, "Cannot handle hotkey in state {}", to_text(a));
    return {};
  }
  switch (a) {
    case DictationState::idle:
      return start_dictation(handle);
    case DictationState::recording:
      return stop_dictation(handle);
    default:
      log::warn(log::kApp, "Unexpected state: {}", to_text(a));
      return {};
  }
}

// This is the shared failure path once the machine has left idle. It resets the machine, shows
// idle and cancels the session. It hands the error back, so callers can return give_up directly.
// stream_started says whether a stream task already owns clearing recording_active.
Error QuillmoranApp::give_up(platform::AppHandle& handle, const std::shared_ptr<DictationSession>& session,
                             bool stream_started, Error error) {
  auto& state_machine = engine_->state_machine;
  {
    std::lock_guard l(state_machine.mu);
    state_machine.machine.reset();
    // Without a stream task nobody else ends recording_active for this dictation.
    if (session && !stream_started && state_machine.generation == session->generation())
      engine_->recording_active = false;
  }
  emit_idle_and_hide_overlay(handle);
  if (session) session->cancel();
  return error;
}

Status QuillmoranApp::start_dictation(const std::shared_ptr<platform::AppHandle>& handle) {
  log::info(log::kApp, "Starting recording...");
  auto& state_machine = engine_->state_machine;
  std::shared_ptr<DictationSession> session;
  std::shared_ptr<DictationSession> previous;
  {
    std::lock_guard l(state_machine.mu);
    // The transition, the generation increment and the swap of current happen under one lock. This
    // way two hotkeys cannot both leave idle, and every session gets a distinct number.
    auto r = state_machine.machine.transition(StateEvent::hotkey_pressed());
    if (!r) return r.error();
    session = std::make_shared<DictationSession>(++state_machine.generation);
    previous = std::exchange(state_machine.current, session);
  }
  if (previous) previous->cancel();  // a stream left behind by an earlier dictation ends now

  if (auto st = handle->emit_all(names::kEventStateChanged, names::kStateRecording); !st)
    return give_up(*handle, session, false, Error("Failed to emit event: " + st.error().message));
  if (auto st = reset_recording_window(*handle); !st)
    return give_up(*handle, session, false, Error("Failed to show recording window: " + st.error().message));

  {
    std::unique_lock l(engine_->recorder.mu);
    auto& rec = *engine_->recorder.recorder;  // present: the engine was found ready under the object's mutex
    rec.set_waveform_sink(audio::make_emit_audio_level(handle));
    if (auto st = rec.start_recording(); !st) {
      // The recorder lock is dropped first because give_up takes the state-machine lock and emits
      // events.
      l.unlock();
      return give_up(*handle, session, false, st.error());
    }
    log::info(log::kApp, "Recording started");
    // The buffer and rate are taken while the recorder lock is still held.
    session->samples = rec.sample_buffer();
    session->sample_rate = rec.sample_rate();
  }

  asio::co_spawn(runtime().make_strand(), clear_ws_session(engine_, session->generation()), asio::detached);

  auto settings = store::load_settings(store::settings_path());
  // A settings file that fails to load is not an error; the session keeps its default settings.
  if (settings) session->settings = std::move(settings.value());  // else the defaults

  // recording_active is raised for this generation before the stream task is spawned, so the task
  // starts with it set.
  engine_->set_recording_active(session->generation(), true);
  log::debug(log::kApp, "[WS] recording_active=true; spawning ws_stream_task");
  spawn_stream_task(engine_, handle, session);
  return {};
}

Status QuillmoranApp::stop_dictation(const std::shared_ptr<platform::AppHandle>& handle) {
  log::info(log::kApp, "Stopping recording...");
  auto& state_machine = engine_->state_machine;
  std::shared_ptr<DictationSession> session;
  {
    std::lock_guard l(state_machine.mu);
    // The session is read under the lock, then used without it.
    session = state_machine.current;
  }
  std::size_t n = 0;
  std::uint32_t rate = 0;
  {
    std::lock_guard l(engine_->recorder.mu);
    auto& rec = *engine_->recorder.recorder;
    n = rec.stop_recording();
    rate = rec.sample_rate();
  }
  // For example, 8000 samples at 16000 Hz give 0.5 s and go on, while 3200 samples give 0.2 s and
  // are dropped. A zero rate yields NaN, which is logged as 0.00.
  const float duration =
      rate == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(n) / static_cast<float>(rate);
  const bool finite = std::isfinite(duration);
  const float shown = finite ? duration : 0.0f;
  log::info(log::kApp, "Recording done: {} samples, {} Hz, {}s", n, rate, two_decimals(shown));
  if (!(finite && duration >= kMinRecordingSecs)) {  // a zero rate or no samples is discarded too
    log::warn(log::kApp, "Recording too short ({}s), ignoring", two_decimals(shown));
    (void)handle->emit_all(names::kEventError, "Recording too short (" + two_decimals(shown) + "s)");
    emit_idle_and_hide_overlay(*handle);
    {
      std::lock_guard s(state_machine.mu);
      state_machine.machine.reset();
    }
    if (session) session->cancel();  // its stream ends; its task clears recording_active
    return {};
  }

  std::optional<Error> refused;
  {
    std::lock_guard l(state_machine.mu);
    // The same hotkey event moves the machine out of recording. A refusal goes to give_up with
    // stream_started true, because the stream task already runs.
    auto r = state_machine.machine.transition(StateEvent::hotkey_pressed());
    if (!r) refused = r.error();
  }
  if (refused) return give_up(*handle, session, true, std::move(*refused));
  if (auto st = handle->emit_all(names::kEventStateChanged, names::kStateTranscribing); !st)
    return give_up(*handle, session, true, Error("Failed to emit event: " + st.error().message));

  // A 1.4 s recording stores 1 and a 2.5 s one stores 3.
  session->seconds = whole_seconds(duration);
  session->stop = true;  // the capture has ended: the polling task sends its last block
  spawn_transcription_watcher(engine_, handle, session);
  return {};
}

}  // namespace qm::core
