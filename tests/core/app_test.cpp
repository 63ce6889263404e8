// The application object, the hotkey action, the pipeline and the background start-up, on the
// in-memory audio host and application handle, against the local TLS test service.
#include "core/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "core/background_init.h"
#include "core/engine.h"
#include "core/pipeline_task.h"
#include "core/ws_protocol.h"
#include "fixtures/platform_rig.h"
#include "platform/fake/fake_audio_host.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/settings.h"
#include "store/usage.h"
#include "stream_harness.h"

namespace qm::core::test {
namespace {

using platform::fake::FakeAudioHost;
using platform::fake::FakeBlock;
using platform::fake::FakeInputDevice;
using testing::ServiceFrame;
using testing::ServiceScript;
using testing::WsTestService;

// State shared by the typing callback and the test. mu guards the list between the callback's
// appends and typed_texts; fail makes the callback return an error instead of recording.
struct TypedText {
  std::mutex mu;
  std::vector<std::string> texts;
  bool fail = false;
};

class AppTest : public ::testing::Test {
 protected:
  // Order matters. Timings and the endpoint are set before the app exists, and the microphone and
  // the "recording" window are added to the in-memory hosts before create. The app is taken from
  // made without a check, so creation must succeed.
  void SetUp() override {
    set_timings(fast_timings());
    set_ws_endpoint(service.endpoint());
    mic = host->add_device("Test Mic", platform::InputConfig{1, 16000, platform::SampleFormat::F32});
    handle->add_window("recording");
    // The callback holds its own copy of the shared_ptr, so typed stays alive for as long as the
    // app keeps the callback.
    auto made = QuillmoranApp::create([t = typed](std::string_view text) -> Status {
      std::lock_guard l(t->mu);
      if (t->fail) return Error("The keyboard is gone");
      t->texts.emplace_back(text);
      return {};
    });
    app = std::move(made.value());
    engine = app->engine();
  }
  // Sets the keep-alive stop flag and cancels any running dictation under the state machine's
  // lock. Timings return to their defaults only after the wait, so tasks still finishing keep the
  // fast values they started with.
  void TearDown() override {
    engine->keepalive_quit = true;
    {
      std::lock_guard l(engine->state_machine.mu);
      if (engine->state_machine.current) engine->state_machine.current->cancel();
    }
    // Let the spawned tasks see the end of the test before the service goes away.
    eventually([&] { return !engine->recording_active.load(); }, 3s);
    std::this_thread::sleep_for(50ms);
    set_timings(EngineTimings{});
  }

  void init_engine(std::optional<std::string> device = std::nullopt) {
    // Starts the background set-up that creates the recorder and opens the standby connection; the
    // tests then wait on its effects.
    background_init(engine, handle, std::move(device));
  }
  void init_and_wait_standby() {
    init_engine();
    // A standby connection means the service has accepted a first connection that a dictation can
    // use.
    ASSERT_TRUE(eventually([&] { return engine->ws_standby.has_value_blocking(); }));
  }
  // hotkey and state call the app under object_mu; tests that call the app directly take the same
  // lock.
  Status hotkey() {
    std::lock_guard l(object_mu);
    return app->handle_hotkey(handle);
  }
  DictationState state() {
    std::lock_guard l(object_mu);
    return app->current_state();
  }
  // Delivers one block of float samples through the in-memory microphone.
  void speak(std::vector<float> samples) { mic->deliver(FakeBlock::f32(samples)); }
  bool wait_idle(std::chrono::milliseconds t = 10s) {
    return eventually([&] { return state() == DictationState::idle; }, t);
  }
  std::vector<std::string> typed_texts() {
    std::lock_guard l(typed->mu);
    return typed->texts;
  }
  // The engine's events without the ones that arrive at their own pace.
  std::vector<std::pair<std::string, nlohmann::json>> dictation_events() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : handle->events())
      if (e.name != "audio_data" && e.name != "ws_status" && e.name != "ready") out.emplace_back(e.name, e.payload);
    return out;
  }

  WsTestService service;
  testing::PlatformRig rig{"app"};
  std::shared_ptr<FakeAudioHost> host = rig.audio_host;
  std::shared_ptr<FakeInputDevice> mic;
  std::shared_ptr<platform::fake::FakeAppHandle> handle = std::make_shared<platform::fake::FakeAppHandle>();
  std::shared_ptr<TypedText> typed = std::make_shared<TypedText>();
  std::mutex object_mu;
  std::unique_ptr<QuillmoranApp> app;
  std::shared_ptr<EngineShared> engine;  // the app's shared state
  // Collects log lines for the tests' contains checks.
  log::Capture capture;
};

using Events = std::vector<std::pair<std::string, nlohmann::json>>;

// Before background_init there is no recorder, standby or session connection, and the status reads
// "connecting".
TEST_F(AppTest, FreshObject) {
  EXPECT_FALSE(app->is_ready());
  EXPECT_EQ(app->current_state(), DictationState::idle);
  EXPECT_EQ(app->ws_status(), "connecting");
  EXPECT_FALSE(engine->recording_active.load());
  EXPECT_FALSE(engine->ws_standby.has_value_blocking());
  EXPECT_FALSE(engine->ws_session.has_value_blocking());
  EXPECT_TRUE(capture.contains("Creating QuillmoranApp..."));
  EXPECT_TRUE(capture.contains("StateMachine initialized"));
}

// A recorder alone does not make the app ready; is_ready also needs the input part that
// background_init sets up. The hotkey is logged and ignored, with no events.
TEST_F(AppTest, ReadinessNeedsRecorderAndInput) {
  ASSERT_TRUE(app->set_audio_device(std::nullopt));
  EXPECT_FALSE(app->is_ready());
  EXPECT_TRUE(hotkey());
  EXPECT_TRUE(capture.contains("Hotkey triggered, state: idle"));
  EXPECT_TRUE(capture.contains("App not ready, ignoring hotkey"));
  EXPECT_TRUE(handle->events().empty());
  EXPECT_EQ(state(), DictationState::idle);
}

// The mic monitor needs a recorder, and stopping without a monitor, or twice, returns no error. An
// unknown device fails but keeps the current recorder, so the app stays ready.
TEST_F(AppTest, MonitorAndDeviceChoice) {
  auto m = app->start_mic_monitor();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "Recorder not initialized");
  app->stop_mic_monitor();  // nothing to stop: no error
  init_engine();
  ASSERT_TRUE(app->is_ready());
  ASSERT_TRUE(app->start_mic_monitor());
  app->stop_mic_monitor();
  app->stop_mic_monitor();
  auto st = app->set_audio_device(std::string("Unplugged Mic"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Device 'Unplugged Mic' not found");
  EXPECT_TRUE(app->is_ready());
  EXPECT_TRUE(app->set_audio_device(std::nullopt));
}

TEST_F(AppTest, SuccessfulDictationEventsUsageAndHistory) {
  init_and_wait_standby();
  handle->clear();
  ASSERT_TRUE(hotkey());
  EXPECT_EQ(state(), DictationState::recording);
  EXPECT_TRUE(handle->visible("recording"));
  // Ten blocks of 1600 samples are one second at 16 kHz, which usage and history later record as 1
  // second.
  for (int i = 0; i < 10; ++i) speak(tone(1600, 0.5f, static_cast<std::size_t>(i) * 1600));
  // Waits until the service holds a frame, so audio is streaming before the release stops the
  // recording.
  ASSERT_TRUE(service.wait_until([](const auto& f) { return !f.empty(); }, 5s));
  ASSERT_TRUE(hotkey());
  // history_updated is the last event of a successful dictation, so waiting for it covers the
  // whole pipeline.
  ASSERT_TRUE(handle->wait_for("history_updated", 10s));
  EXPECT_EQ(state(), DictationState::idle);
  // "hello world" is what the service answers when no script sets a transcript; its 11 characters
  // are the usage count below.
  EXPECT_EQ(typed_texts(), std::vector<std::string>{"hello world"});
  const Events expected = {{"recording_reset", nullptr},      {"state_changed", "recording"},
                           {"state_changed", "transcribing"}, {"transcription_result", "hello world"},
                           {"state_changed", "inputting"},    {"state_changed", "idle"},
                           {"usage_updated", nullptr},        {"history_updated", nullptr}};
  auto got = dictation_events();
  // "recording_reset" goes through the overlay window before or after "state_changed" "recording".
  std::sort(got.begin(), got.begin() + 2);
  auto want = expected;
  std::sort(want.begin(), want.begin() + 2);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(handle->visible("recording"));

  const auto usage = store::load_usage(store::usage_path());
  EXPECT_EQ(usage.totalTranscriptions, 1u);
  EXPECT_EQ(usage.totalCharacters, 11u);
  EXPECT_EQ(usage.totalDurationSecs, 1u);
  const auto history = store::load_history(store::history_path());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "hello world");
  EXPECT_EQ(history[0].durationSecs, 1.0);
  EXPECT_TRUE(capture.contains("WS stream task: using pre-established connection"));
  EXPECT_TRUE(capture.contains("[timing] Recording duration: 1s \u2014 starting transcription"));
  EXPECT_TRUE(capture.contains("Transcription: \"hello world\""));
  EXPECT_TRUE(eventually([&] { return capture.contains("Full pipeline complete"); }));
  // The service heard what was captured, as 16 kHz PCM.
  std::vector<float> all;
  for (int i = 0; i < 10; ++i) {
    auto b = tone(1600, 0.5f, static_cast<std::size_t>(i) * 1600);
    all.insert(all.end(), b.begin(), b.end());
  }
  // Frames are concatenated before comparing, so how the audio was split does not matter; the
  // expected bytes are the floats as 16-bit little-endian PCM.
  EXPECT_EQ(concat_binary(service.frames()), as_string(audio::f32_to_pcm16_le(all)));
  ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }));
  ASSERT_TRUE(eventually([&] { return app->ws_status() == "connected"; }));
}

// The idle standby connection no longer answers (the keep-alive's pings are still written, so it
// does not notice): the dictation goes on on one fresh connection and is typed, the service heard
// the whole recording once, and the status ends "connected".
TEST_F(AppTest, StandbyThatNoLongerAnswersCostsNoDictation) {
  init_and_wait_standby();
  service.mute_all();
  std::this_thread::sleep_for(fast_timings().ping_interval * 2);
  ASSERT_TRUE(engine->ws_standby.has_value_blocking());
  handle->clear();
  ASSERT_TRUE(hotkey());
  std::vector<float> all;
  for (int i = 0; i < 12; ++i) {  // 1.2 s, spoken while the standby connection is tried and replaced
    auto b = tone(1600, 0.5f, all.size());
    all.insert(all.end(), b.begin(), b.end());
    speak(b);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(hotkey());
  ASSERT_TRUE(handle->wait_for("history_updated", 10s));
  EXPECT_EQ(typed_texts(), std::vector<std::string>{"hello world"});
  // Exactly two connections: the muted standby and its single replacement.
  EXPECT_EQ(service.connections(), 2);
  EXPECT_EQ(concat_binary(service.frames()), as_string(audio::f32_to_pcm16_le(all)));
  ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }));
  EXPECT_EQ(app->ws_status(), "connected");
  std::string last_status;
  // The last ws_status event the pages received must match what ws_status() reports.
  for (const auto& e : handle->events())
    if (e.name == "ws_status") last_status = e.payload.get<std::string>();
  EXPECT_EQ(last_status, "connected");
}

TEST_F(AppTest, NonAsciiTextCountsCharacters) {
  ServiceScript sc;
  sc.transcript = "你好世界啊";
  service.set_script(sc);
  init_and_wait_standby();
  ASSERT_TRUE(hotkey());
  speak(tone(16000));
  ASSERT_TRUE(hotkey());
  ASSERT_TRUE(handle->wait_for("history_updated", 10s));
  // Five characters of three UTF-8 bytes each: usage counts characters, so 5 and not 15.
  EXPECT_EQ(store::load_usage(store::usage_path()).totalCharacters, 5u);
}

// The cut is 4800 samples, 0.3 s at 16 kHz. 4799 samples are refused, with the duration printed as
// 0.30s; 4800 are transcribed.
TEST_F(AppTest, TooShortRecordingBorder) {
  init_and_wait_standby();
  handle->clear();
  ASSERT_TRUE(hotkey());
  speak(std::vector<float>(4799, 0.1f));
  ASSERT_TRUE(hotkey());
  EXPECT_EQ(state(), DictationState::idle);
  EXPECT_TRUE(capture.contains("Recording too short (0.30s), ignoring"));
  const Events all_events = dictation_events();
  // Only the last two events are fixed; the start events before them can come in either order.
  const Events tail(all_events.end() - 2, all_events.end());
  EXPECT_EQ(tail, (Events{{"error", "Recording too short (0.30s)"}, {"state_changed", "idle"}}));
  EXPECT_FALSE(handle->visible("recording"));
  ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }));

  handle->clear();
  ASSERT_TRUE(hotkey());
  speak(std::vector<float>(4800, 0.1f));
  ASSERT_TRUE(hotkey());
  EXPECT_EQ(state(), DictationState::transcribing);
  ASSERT_TRUE(handle->wait_for("history_updated", 10s));
  // 0.3 s is stored as 0.0 seconds, as one second was stored as 1.0.
  EXPECT_EQ(store::load_history(store::history_path()).at(0).durationSecs, 0.0);
}

TEST_F(AppTest, DiscardedTapThenDictationKeepTheirAudioApart) {
  init_and_wait_standby();
  ASSERT_TRUE(hotkey());
  auto tap = std::vector<float>(800, 0.25f);
  speak(tap);
  // The tap's audio reaches the service before the release, so the tap already has a session that
  // must be dropped, not reused.
  ASSERT_TRUE(service.wait_until([](const auto& f) { return !f.empty(); }, 5s));
  std::this_thread::sleep_for(60ms);
  ASSERT_TRUE(hotkey());  // discarded: too short
  ASSERT_EQ(state(), DictationState::idle);

  // A distinct hotword marks the second dictation's start message, so its connection can be told
  // apart from the tap's.
  store::AppSettings s;
  s.prompt_words = {"second"};
  ASSERT_TRUE(store::save_settings(s, store::settings_path()));
  ASSERT_TRUE(hotkey());
  auto speech = tone(16000, 0.9f, 7);
  speak(speech);
  ASSERT_TRUE(hotkey());
  ASSERT_TRUE(handle->wait_for("history_updated", 10s));
  ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }));

  int tap_conn = 0, second_conn = 0;
  for (const auto& f : service.frames(ServiceFrame::Kind::text)) {
    // The first start message without hotwords belongs to the tap.
    if (f.data == R"({"engine":"doubao","type":"start"})" && !tap_conn) tap_conn = f.connection;
    if (f.data.find("\"hotwords\":[\"second\"]") != std::string::npos) second_conn = f.connection;
  }
  ASSERT_NE(tap_conn, 0);
  ASSERT_NE(second_conn, 0);
  EXPECT_NE(tap_conn, second_conn);  // the tap's connection was dropped with its session
  const std::string tap_pcm = as_string(audio::f32_to_pcm16_le(tap));
  const std::string heard_by_tap = concat_binary(service.frames(), tap_conn);
  // The tap's connection may have received only part of its audio before it was dropped, so its
  // frames must be a prefix of the tap's PCM.
  EXPECT_EQ(tap_pcm.substr(0, heard_by_tap.size()), heard_by_tap);
  EXPECT_EQ(concat_binary(service.frames(), second_conn), as_string(audio::f32_to_pcm16_le(speech)));
  for (const auto& f : service.frames(ServiceFrame::Kind::text)) {
    // No end message goes out on the tap's connection.
    if (f.connection == tap_conn) {
      EXPECT_NE(f.data, kEndMessage);
    }
  }
  EXPECT_EQ(typed_texts().size(), 1u);
}

// Twenty taps of 160 samples (10 ms) are all too short. Afterwards a half-second dictation of 8000
// samples is typed exactly once, and no more than two connections stay open.
TEST_F(AppTest, ManyQuickTapsLeaveNothingBehind) {
  init_and_wait_standby();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(hotkey());
    speak(std::vector<float>(160, 0.2f));
    if (i % 3 == 0) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(hotkey());
    ASSERT_EQ(state(), DictationState::idle);
  }
  ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }, 5s));
  ASSERT_TRUE(hotkey());
  speak(tone(8000));
  ASSERT_TRUE(hotkey());
  ASSERT_TRUE(handle->wait_for("history_updated", 10s));
  EXPECT_EQ(typed_texts(), std::vector<std::string>{"hello world"});
  ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }, 5s));
  EXPECT_TRUE(eventually([&] { return service.open_connections() <= 2; }, 5s));  // standby (+ a keep-alive one)
  EXPECT_EQ(store::load_history(store::history_path()).size(), 1u);
}

// After answer_start_silently, the session does not report ready within the 300 ms session_wait,
// so the dictation fails with nothing typed or stored.
TEST_F(AppTest, SessionNotReadyFailsTheDictationAndEndsItsStream) {
  auto t = fast_timings();
  t.session_wait = 300ms;
  set_timings(t);
  answer_start_silently(service);
  init_and_wait_standby();
  handle->clear();
  ASSERT_TRUE(hotkey());
  speak(tone(8000));
  ASSERT_TRUE(hotkey());
  ASSERT_TRUE(handle->wait_for("error", 5s));
  const nlohmann::json idle = "idle";
  // Waits until the last dictation event is state_changed "idle", so the error and idle pair is
  // complete before the tail is read.
  ASSERT_TRUE(eventually([&] { return dictation_events().back().second == idle; }));
  ASSERT_TRUE(wait_idle());
  const Events all_events = dictation_events();
  const Events tail(all_events.end() - 2, all_events.end());
  EXPECT_EQ(tail, (Events{{"error", "Transcription failed: WS session not ready"}, {"state_changed", "idle"}}));
  EXPECT_TRUE(capture.contains("Transcription/input failed: WS session not ready"));
  ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }, 3s));
  EXPECT_TRUE(typed_texts().empty());
  EXPECT_TRUE(store::load_history(store::history_path()).empty());
}

// A start refused for lack of credits ends the dictation as soon as it is released, with the
// overlay's no-credits notice after the idle state; any other refusal only fails it.
TEST_F(AppTest, StartRefusedForCreditsShowsTheNoCreditsNotice) {
  auto t = fast_timings();
  t.session_wait = 30s;  // the credits refusal must not wait for it
  set_timings(t);
  init_and_wait_standby();
  struct Case {
    std::string message;
    bool credits;
  };
  // The credits check ignores letter case, so both spellings take the credits path while "quota
  // exceeded" does not. The credits cases come first because t keeps the lowered session_wait once
  // the last case sets it.
  for (const Case& c : {Case{"Insufficient credits", true}, Case{"no CREDITS left on this account", true},
                        Case{"quota exceeded", false}}) {
    SCOPED_TRACE(c.message);
    ServiceScript sc;
    sc.on_start = ServiceScript::OnStart::error;
    sc.error_message = c.message;
    service.set_script(sc);
    if (!c.credits) {
      t.session_wait = 300ms;
      set_timings(t);
    }
    ASSERT_TRUE(wait_idle());
    handle->clear();
    ASSERT_TRUE(hotkey());
    speak(tone(8000));
    // The release comes only after the refusal has been logged.
    ASSERT_TRUE(eventually([&] { return capture.contains("Expected ready, got: "); }, 5s));
    ASSERT_TRUE(hotkey());
    ASSERT_TRUE(handle->wait_for("error", 10s));
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }, 3s));
    // A short pause lets a late recording_blocked arrive before the events are read.
    std::this_thread::sleep_for(50ms);
    const Events all_events = dictation_events();
    if (c.credits) {
      ASSERT_GE(all_events.size(), 3u);
      EXPECT_EQ(Events(all_events.end() - 3, all_events.end()),
                (Events{{"error", "Transcription failed: The service refused the dictation: no credits left"},
                        {"state_changed", "idle"},
                        {"recording_blocked", "no_credits"}}));
      // The notice goes through the overlay window (a keep-alive "ws_status" may come after it).
      const auto events = handle->events();
      const auto blocked =
          std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.name == "recording_blocked"; });
      ASSERT_NE(blocked, events.rend());
      // via names the window the event went through; the overlay stays visible to show the notice.
      EXPECT_EQ(blocked->via, "recording");
      EXPECT_TRUE(handle->visible("recording"));
    } else {
      EXPECT_EQ(all_events.back(), (std::pair<std::string, nlohmann::json>{"state_changed", "idle"}));
      for (const auto& e : all_events) EXPECT_NE(e.first, "recording_blocked");
    }
    EXPECT_TRUE(typed_texts().empty());
    EXPECT_TRUE(store::load_history(store::history_path()).empty());
    // Clears the log so the next case's wait for "Expected ready, got: " sees only its own
    // refusal.
    capture.clear();
  }
}

TEST_F(AppTest, EmptyTranscriptReachesThePages) {
  ServiceScript sc;
  // A transcript of only spaces counts as empty; it is reported to the pages as an error and
  // nothing is typed.
  sc.transcript = "   ";
  service.set_script(sc);
  init_and_wait_standby();
  ASSERT_TRUE(hotkey());
  speak(tone(8000));
  ASSERT_TRUE(hotkey());
  const nlohmann::json want = "Transcription failed: Backend returned empty transcript";
  ASSERT_TRUE(handle->wait_for("error", 5s, &want));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(typed_texts().empty());
}

TEST_F(AppTest, BlankTranscriptsKeepTheStandbyConnection) {
  // Ready by hand and without the keep-alive task: only the dictations move the one connection.
  {
    std::lock_guard l(object_mu);
    ASSERT_TRUE(app->set_audio_device(std::nullopt));
  }
  {
    std::lock_guard l(engine->input_simulator.mu);
    // Setting the marker by hand, together with set_audio_device, makes the app ready without
    // background_init.
    engine->input_simulator.marker = system::InputSimulator{};
  }
  {
    // The standby connection is opened directly and stored under its lock, so no keep-alive task
    // takes part.
    auto c = connect_now(service.endpoint(), 3s);
    ASSERT_TRUE(c);
    auto g = engine->ws_standby.mu.lock_blocking();
    engine->ws_standby.value = std::move(c.value());
  }
  ServiceScript blank;
  blank.transcript = " \n\t ";
  const nlohmann::json empty_error = "Transcription failed: Backend returned empty transcript";
  const nlohmann::json connected = "connected";
  auto connected_events = [&] {
    int n = 0;
    // Counts ws_status "connected" events since the last clear.
    for (const auto& e : handle->events()) n += e.name == "ws_status" && e.payload == connected;
    return n;
  };
  // Two busy threads, so that on two cores the engine's tasks get preempted between any two steps.
  std::atomic<bool> spin{true};
  std::vector<std::thread> spinners;
  // Stops and joins the spinners at scope exit, also when an ASSERT returns early; destroying a
  // joinable std::thread would terminate the process.
  struct Join {
    std::atomic<bool>& spin;
    std::vector<std::thread>& threads;
    ~Join() {
      spin = false;
      for (auto& t : threads) t.join();
    }
  } join{spin, spinners};
  for (int i = 0; i < 2; ++i)
    spinners.emplace_back([&spin] {
      // A relaxed load suffices for the stop flag, since the spinners share no other data with the
      // test.
      while (spin.load(std::memory_order_relaxed)) {
      }
    });

  // A lost connection shows in a few rounds of ten only: twenty rounds of a blank transcript, each
  // followed at once by a dictation.
  for (int round = 0; round < 20; ++round) {
    handle->clear();
    service.set_script(blank);
    ASSERT_TRUE(hotkey());
    speak(tone(8000));
    ASSERT_TRUE(hotkey());
    ASSERT_TRUE(handle->wait_for("error", 5s, &empty_error)) << round;
    ASSERT_TRUE(wait_idle()) << round;
    // Back in standby, and announced, by the time the pages hear of the failure.
    EXPECT_TRUE(engine->ws_standby.has_value_blocking()) << round;
    // One "connected" announcement per round after the clear: the blank transcript puts the
    // connection back into standby before the error reaches the pages.
    EXPECT_EQ(connected_events(), 1) << round;

    service.set_script(ServiceScript{});
    ASSERT_TRUE(hotkey());
    speak(tone(8000));
    ASSERT_TRUE(hotkey());
    ASSERT_TRUE(handle->wait_for("history_updated", 10s)) << round;
    // The successful dictation announces "connected" again. connections() staying at 1 shows that
    // one connection served every dictation of every round.
    EXPECT_EQ(connected_events(), 2) << round;
    EXPECT_EQ(service.connections(), 1) << round;
  }
  ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }));
  EXPECT_TRUE(engine->ws_standby.has_value_blocking());
  EXPECT_EQ(app->ws_status(), "connected");
  EXPECT_EQ(typed_texts().size(), 20u);
  // The stream task never had to open a connection of its own.
  EXPECT_FALSE(capture.contains("WS stream task: no standby, connecting now..."));
}

TEST_F(AppTest, TypingFailureIsReported) {
  typed->fail = true;
  init_and_wait_standby();
  ASSERT_TRUE(hotkey());
  speak(tone(8000));
  ASSERT_TRUE(hotkey());
  const nlohmann::json want = "Transcription failed: The keyboard is gone";
  // The typing callback's error text reaches the pages after "Transcription failed: ".
  ASSERT_TRUE(handle->wait_for("error", 5s, &want));
  ASSERT_TRUE(wait_idle());
}

TEST_F(AppTest, RecorderSwapDuringRecording) {
  init_and_wait_standby();
  ASSERT_TRUE(hotkey());
  speak(tone(8000));
  {
    std::lock_guard l(object_mu);
    ASSERT_TRUE(app->set_audio_device(std::nullopt));
  }
  EXPECT_EQ(state(), DictationState::recording);
  ASSERT_TRUE(hotkey());
  EXPECT_EQ(state(), DictationState::idle);
  const nlohmann::json want = "Recording too short (0.00s)";
  EXPECT_TRUE(handle->wait_for("error", 1s, &want));
  ASSERT_TRUE(eventually([&] { return !engine->recording_active.load(); }, 3s));
  // The next press starts a new recording.
  ASSERT_TRUE(hotkey());
  EXPECT_EQ(state(), DictationState::recording);
  speak(tone(8000));
  ASSERT_TRUE(hotkey());
  ASSERT_TRUE(handle->wait_for("history_updated", 10s));
}

TEST_F(AppTest, CaptureThatCannotStart) {
  // A device that fails to start makes the hotkey fail with a fixed message. The app returns to
  // idle, hides the overlay and leaves recording_active false; clearing the failure lets the next
  // press record.
  init_and_wait_standby();
  mic->fail_start("device busy");
  handle->clear();
  auto st = hotkey();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Failed to start audio stream");
  EXPECT_EQ(state(), DictationState::idle);
  EXPECT_EQ(dictation_events().back(), (std::pair<std::string, nlohmann::json>{"state_changed", "idle"}));
  EXPECT_FALSE(handle->visible("recording"));
  EXPECT_FALSE(engine->recording_active.load());
  mic->fail_start(std::nullopt);
  ASSERT_TRUE(hotkey());
  EXPECT_EQ(state(), DictationState::recording);
}

TEST_F(AppTest, BusyStatesIgnoreTheHotkey) {
  ServiceScript sc;
  // A 400 ms delay keeps the state at transcribing long enough for the third press to land there.
  sc.transcript_delay = 400ms;
  service.set_script(sc);
  init_and_wait_standby();
  ASSERT_TRUE(hotkey());
  speak(tone(8000));
  ASSERT_TRUE(hotkey());
  ASSERT_TRUE(hotkey());  // transcribing: ignored
  EXPECT_TRUE(capture.contains("Cannot handle hotkey in state transcribing"));
  ASSERT_TRUE(handle->wait_for("history_updated", 10s));
  ASSERT_TRUE(hotkey());  // the release after the pipeline finished starts a new recording
  EXPECT_EQ(state(), DictationState::recording);
}

TEST_F(AppTest, LateWatcherFailureLeavesANewerRecordingAlone) {
  // A watcher for generation 1 fails while generation 2 is recording. The failure is only logged;
  // the state and the events stay untouched.
  auto old_session = std::make_shared<DictationSession>(1);
  {
    std::lock_guard l(engine->state_machine.mu);
    engine->state_machine.generation = 2;  // a newer dictation is recording
    ASSERT_TRUE(engine->state_machine.machine.transition(StateEvent::hotkey_pressed()));
  }
  auto t = fast_timings();
  // A 50 ms session_wait lets the old session time out quickly.
  t.session_wait = 50ms;
  set_timings(t);
  old_session->seconds = 1;
  run_on_runtime(transcription_watcher(engine, handle, old_session));
  EXPECT_EQ(state(), DictationState::recording);
  EXPECT_TRUE(handle->events().empty());
  EXPECT_TRUE(capture.contains("Transcription/input failed: WS session not ready"));
}

TEST_F(AppTest, BackgroundStartWithAMissingMicrophone) {
  // An unknown device fails recorder creation with an error event, yet the standby connection
  // still starts. Choosing the default device afterwards does not make the app ready, and no ready
  // event is sent.
  init_engine(std::string("Unplugged Mic"));
  const nlohmann::json want = "Failed to create audio recorder: Device 'Unplugged Mic' not found";
  EXPECT_TRUE(handle->wait_for("error", 1s, &want));
  EXPECT_TRUE(capture.contains("Failed to create audio recorder: Device 'Unplugged Mic' not found"));
  EXPECT_FALSE(app->is_ready());
  EXPECT_TRUE(handle->wait_for("ws_status", 5s));  // the standby connection starts anyway
  {
    std::lock_guard l(object_mu);
    ASSERT_TRUE(app->set_audio_device(std::nullopt));
  }
  EXPECT_FALSE(app->is_ready());
  for (const auto& e : handle->events()) EXPECT_NE(e.name, "ready");
}

TEST_F(AppTest, BackgroundStartKeepsAMicrophoneChosenMeanwhile) {
  // A device chosen before background_init runs is kept: the recorder is the same object, at that
  // device's 48000 Hz.
  host->add_device("Other Mic", platform::InputConfig{2, 48000, platform::SampleFormat::F32});
  {
    std::lock_guard l(object_mu);
    ASSERT_TRUE(app->set_audio_device(std::string("Other Mic")));
  }
  audio::AudioRecorder* chosen = engine->recorder.recorder.get();
  init_engine(std::nullopt);
  EXPECT_EQ(engine->recorder.recorder.get(), chosen);
  EXPECT_EQ(engine->recorder.recorder->sample_rate(), 48000u);
  EXPECT_TRUE(app->is_ready());
  EXPECT_TRUE(handle->wait_for("ready", 1s));
  EXPECT_TRUE(capture.contains("All components initialized"));
}

TEST_F(AppTest, BrokenSettingsFileStreamsWithDefaults) {
  // An unparsable settings file does not stop a dictation; the start message then carries no
  // hotwords.
  init_and_wait_standby();
  std::filesystem::create_directories(store::settings_path().parent_path());
  std::ofstream(store::settings_path()) << "{not json";
  ASSERT_TRUE(hotkey());
  speak(tone(8000));
  ASSERT_TRUE(hotkey());
  ASSERT_TRUE(handle->wait_for("history_updated", 10s));
  EXPECT_EQ(service.frames(ServiceFrame::Kind::text).front().data, R"({"engine":"doubao","type":"start"})");
}

}  // namespace
}  // namespace qm::core::test
