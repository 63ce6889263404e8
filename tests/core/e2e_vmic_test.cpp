// A whole dictation through the real recorder on the virtual microphone (PulseAudio, fed by
// paplay) against the local TLS test service, with a recording text input.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/app.h"
#include "core/background_init.h"
#include "core/engine.h"
#include "fixtures/desktop.h"
#include "fixtures/pcm16.h"
#include "fixtures/platform_rig.h"
#include "fixtures/run_command.h"
#include "platform/linux/audio_pulse.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/usage.h"
#include "stream_harness.h"

namespace qm::core::test {
namespace {

using testing::sh;

TEST(EndToEnd, SpeechOnTheVirtualMicrophoneIsStreamedAndTyped) {
  if (auto why = testing::no_pulse()) GTEST_SKIP() << *why;
  testing::PlatformRig rig("e2e");
  const auto wav = rig.root() / "speech.wav";
  ASSERT_TRUE(sh("espeak-ng -w '" + wav.string() + "' 'Dictation test, one two three four.'"));

  set_timings(fast_timings());
  testing::WsTestService service;
  testing::ServiceScript sc;
  sc.transcript = "Dictation test, one two three four.";
  service.set_script(sc);
  set_ws_endpoint(service.endpoint());
  rig.install(platform::linux_backend::make_pulse_audio_host());

  auto handle = std::make_shared<platform::fake::FakeAppHandle>();
  handle->add_window("recording");
  std::mutex typed_mu;
  std::vector<std::string> typed;
  auto app = std::move(QuillmoranApp::create([&](std::string_view t) -> Status {
                         std::lock_guard l(typed_mu);
                         typed.emplace_back(t);
                         return {};
                       }).value());
  auto engine = app->engine();
  background_init(engine, handle, std::nullopt);  // the default source: Virtual_Microphone
  ASSERT_TRUE(app->is_ready());
  ASSERT_TRUE(eventually([&] { return engine->ws_standby.has_value_blocking(); }));

  std::mutex object_mu;
  auto hotkey = [&] {
    std::lock_guard l(object_mu);
    return app->handle_hotkey(handle);
  };
  ASSERT_TRUE(hotkey());
  std::this_thread::sleep_for(700ms);  // the first fraction of a second of a new record stream is silent
  ASSERT_TRUE(sh("paplay -d vmic_sink '" + wav.string() + "'"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(hotkey());
  ASSERT_TRUE(handle->wait_for("history_updated", 15s));
  {
    std::lock_guard l(typed_mu);
    EXPECT_EQ(typed, std::vector<std::string>{"Dictation test, one two three four."});
  }
  EXPECT_EQ(store::load_usage(store::usage_path()).totalTranscriptions, 1u);
  EXPECT_EQ(store::load_history(store::history_path()).size(), 1u);

  // The service heard about the recording's length of 16 kHz PCM, with the speech in it.
  const std::string pcm = concat_binary(service.frames());
  const double secs = static_cast<double>(pcm.size()) / 2.0 / 16000.0;
  EXPECT_GT(secs, 1.5);
  EXPECT_LT(secs, 10.0);
  EXPECT_GT(testing::peak_of(testing::le16_samples(pcm, 0, pcm.size(), 1)), 1000);  // not silence
  EXPECT_EQ(service.frames(testing::ServiceFrame::Kind::text).back().data, R"({"type":"end"})");

  engine->keepalive_quit = true;
  ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }));
  std::this_thread::sleep_for(fast_timings().ping_interval + 100ms);
  app.reset();
}

}  // namespace
}  // namespace qm::core::test
