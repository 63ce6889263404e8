/*
 * Prepares the engine's components off the caller's thread. It starts the keep-alive task, creates
 * the audio recorder and stores it unless one is already in the slot, then sets the
 * input-simulator marker and emits ready to every page. If the recorder cannot be created, it
 * emits the error event and returns without setting the marker or emitting ready.
 */
#include "core/background_init.h"

#include <thread>

#include "common/log.h"
#include "common/names.h"
#include "core/engine.h"
#include "core/ws_tasks.h"
#include "platform/app_handle.h"

namespace qm::core {

void background_init(std::shared_ptr<EngineShared> engine, std::shared_ptr<platform::AppHandle> handle,
                     std::optional<std::string> audio_device) {
  log::info(log::kApp, "Background init thread started");
  spawn_keepalive_task(engine, handle);

  auto made = audio::AudioRecorder::create(audio_device);
  if (!made) {
    const std::string text = "Failed to create audio recorder: " + made.error().message;
    log::error(log::kApp, "{}", log::esc(text));
    (void)handle->emit_all(names::kEventError, text);
    return;
  }
  // A recorder created here but not stored is moved into unused, so it is destroyed at the reset
  // below, after recorder.mu has been released rather than while the lock is held.
  std::unique_ptr<audio::AudioRecorder> unused;
  {
    std::lock_guard l(engine->recorder.mu);
    // A microphone the user chose meanwhile stays.
    if (!engine->recorder.recorder)
      engine->recorder.recorder = std::move(made.value());
    else
      unused = std::move(made.value());
  }
  unused.reset();
  log::info(log::kApp, "Audio recorder ready");
  {
    std::lock_guard l(engine->input_simulator.mu);
    engine->input_simulator.marker = system::InputSimulator{};
  }
  log::info(log::kApp, "Input simulator ready");
  log::info(log::kApp, "All components initialized");
  (void)handle->emit_all(names::kEventReady);
}

void start_background_init_thread(std::shared_ptr<EngineShared> engine, std::shared_ptr<platform::AppHandle> handle,
                                  std::optional<std::string> audio_device) {
  // The lambda owns the shared handles and the device name, so the detached thread keeps the
  // engine and the app handle alive until background_init returns.
  std::thread([engine = std::move(engine), handle = std::move(handle), device = std::move(audio_device)]() mutable {
    background_init(std::move(engine), std::move(handle), std::move(device));
  }).detach();
}

}  // namespace qm::core
