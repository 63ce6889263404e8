#include "core/background_init.h"

#include "common/log.h"
#include "common/names.h"
#include "core/ws_tasks.h"

namespace qm::core {

BackgroundInitArgs background_init_args(QuillmoranApp& app, std::shared_ptr<platform::AppHandle> handle,
                                        std::optional<std::string> audio_device) {
  BackgroundInitArgs a;
  a.app = std::move(handle);
  a.audio_device = std::move(audio_device);
  a.recorder = app.recorder;
  a.input_simulator = app.input_simulator;
  a.ws_standby = app.ws_standby;
  a.recording_active = app.recording_active;
  a.ws_status = app.ws_status_slot;
  return a;
}

void background_init(BackgroundInitArgs a) {
  log::info(log::kApp, "Background init thread started");
  spawn_keepalive_task(KeepaliveArgs{a.app, a.ws_standby, a.recording_active, a.ws_status, a.keepalive_quit});

  auto made = audio::AudioRecorder::create(a.audio_device);
  if (!made) {
    const std::string text = "Failed to create audio recorder: " + made.error().message;
    log::error(log::kApp, "{}", log::esc(text));
    (void)a.app->emit_all(names::kEventError, text);
    return;
  }
  std::unique_ptr<audio::AudioRecorder> unused;
  {
    std::lock_guard l(a.recorder->mu);
    // A microphone the user chose meanwhile stays.
    if (!a.recorder->recorder)
      a.recorder->recorder = std::move(made.value());
    else
      unused = std::move(made.value());
  }
  unused.reset();
  log::info(log::kApp, "Audio recorder ready");
  {
    std::lock_guard l(a.input_simulator->mu);
    a.input_simulator->marker = system::InputSimulator{};
  }
  log::info(log::kApp, "Input simulator ready");
  log::info(log::kApp, "All components initialized");
  (void)a.app->emit_all(names::kEventReady);
}

void start_background_init_thread(BackgroundInitArgs args) {
  std::thread([a = std::move(args)]() mutable { background_init(std::move(a)); }).detach();
}

}  // namespace qm::core
