// A whole dictation the way a user makes one, on the test desktop: the paste window has the focus,
// the real X11 hotkey is held with xdotool while speech plays into the virtual microphone, the
// real PulseAudio recorder captures it, the engine streams it to the local TLS test service, and
// the transcript is pasted through the real clipboard and XTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/log.h"
#include "common/process_state.h"
#include "core/app.h"
#include "core/background_init.h"
#include "core/engine.h"
#include "core/hotkey_binding.h"
#include "core/stream_harness.h"
#include "core/ws_protocol.h"
#include "fixtures/desktop.h"
#include "fixtures/eventually.h"
#include "fixtures/paste_window.h"
#include "fixtures/pcm16.h"
#include "fixtures/platform_rig.h"
#include "fixtures/run_command.h"
#include "platform/linux/audio_pulse.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_hotkey.h"
#include "platform/linux/xtest_keys.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/settings.h"
#include "store/usage.h"
#include "system/hotkey.h"
#include "system/input.h"

namespace qm::integration {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::le16_samples;
using testing::PasteWindow;
using testing::peak_of;
using testing::run;
using testing::ServiceFrame;
using testing::sh;
using testing::xclip_out;

constexpr const char* kTranscript = "héllo 中文 dictation";
constexpr const char* kClipboardBefore = "kept on the clipboard ✓";

// Mono 16-bit samples of a PCM WAV file, with its rate.
struct Pcm {
  std::vector<std::int16_t> samples;
  std::uint32_t rate = 0;
  double seconds() const { return rate ? static_cast<double>(samples.size()) / rate : 0.0; }
};

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

Pcm read_wav(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Pcm pcm;
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return pcm;
  unsigned channels = 1;
  for (std::size_t at = 12; at + 8 <= s.size();) {
    const std::string id = s.substr(at, 4);
    const std::size_t size = std::min<std::size_t>(le32(s, at + 4), s.size() - at - 8);
    if (id == "fmt " && size >= 16) {
      channels = static_cast<std::uint8_t>(s[at + 10]) | (static_cast<std::uint8_t>(s[at + 11]) << 8);
      pcm.rate = le32(s, at + 12);
    } else if (id == "data") {
      pcm.samples = le16_samples(s, at + 8, size, channels);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return pcm;
}

// Seconds from the first to the last sample louder than a tenth of the peak.
double loud_span(const Pcm& pcm) {
  const int peak = peak_of(pcm.samples);
  if (peak == 0) return 0.0;
  const int threshold = peak / 10;
  std::size_t first = pcm.samples.size(), last = 0;
  for (std::size_t i = 0; i < pcm.samples.size(); ++i) {
    if (std::abs(static_cast<int>(pcm.samples[i])) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  }
  return first > last ? 0.0 : static_cast<double>(last - first) / pcm.rate;
}

// Restores the process-wide credit balance when it goes out of scope.
struct CreditStateGuard {
  std::int64_t saved = credit_state.load();
  ~CreditStateGuard() { credit_state.store(saved); }
};

using Events = std::vector<std::pair<std::string, nlohmann::json>>;

class DictationDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::no_display() || testing::no_pulse()) {
      skip_reason = new std::string("no test desktop (run under scripts/test.sh)");
      return;
    }
    log::init(std::nullopt);
    rig = new testing::PlatformRig("dictation");

    auto cb = platform::linux_backend::make_x11_clipboard();
    ASSERT_TRUE(cb) << cb.error().text();
    rig->install(*cb);
    rig->install(platform::linux_backend::make_xtest_keys());
    rig->install(platform::linux_backend::make_x11_hotkeys());
    rig->install(platform::linux_backend::make_pulse_audio_host());

    core::set_timings(core::test::fast_timings());
    service = new testing::WsTestService();
    testing::ServiceScript script;
    script.transcript = kTranscript;
    service->set_script(script);
    core::set_ws_endpoint(service->endpoint());

    app = new std::shared_ptr<platform::fake::FakeAppHandle>(std::make_shared<platform::fake::FakeAppHandle>());
    (*app)->add_window("recording");
    object = new std::shared_ptr<core::SharedApp>(std::make_shared<core::SharedApp>());
    auto made = core::QuillmoranApp::create(system::input_text);
    ASSERT_TRUE(made);
    (*object)->app = std::move(*made);

    engine = new std::shared_ptr<core::EngineShared>((*object)->app->engine());
    core::background_init(*engine, *app, std::string("Virtual_Microphone"));
    {
      std::lock_guard l((*object)->mu);
      ASSERT_TRUE((*object)->app->is_ready());
    }
    ASSERT_TRUE(eventually([] { return (*engine)->ws_standby.has_value_blocking(); }));

    const std::string hotkey = store::AppSettings{}.hotkey;
    ASSERT_EQ(hotkey, "Ctrl+Shift+KeyV");
    auto st = system::init_hotkey_manager(hotkey, *app, core::hotkey_action(*object, *app));
    ASSERT_TRUE(st) << st.error().text();
  }

  static void TearDownTestSuite() {
    if (skip_reason) return;
    if (engine) (*engine)->keepalive_quit = true;
    if (object && (*object)->app) {
      eventually([] { return !(*engine)->recording_active.load(); }, 5s);
      std::this_thread::sleep_for(core::test::fast_timings().ping_interval + 100ms);
      std::lock_guard l((*object)->mu);
      (*object)->app.reset();  // the listener keeps running; its events find no object any more
    }
    delete service;
    service = nullptr;
    core::set_timings(core::EngineTimings{});
    delete rig;
    rig = nullptr;
  }

  void SetUp() override {
    if (skip_reason) GTEST_SKIP() << *skip_reason;
    ASSERT_TRUE(service && object && (*object)->app) << "the suite's set-up failed";
  }

  void TearDown() override {
    if (!skip_reason) sh("xdotool keyup v shift ctrl >/dev/null 2>&1");  // nothing stays held after a failure
  }

  static core::DictationState state() {
    std::lock_guard l((*object)->mu);
    return (*object)->app->current_state();
  }
  static bool recorder_recording() {
    auto& slot = (*engine)->recorder;
    std::lock_guard l(slot.mu);
    return slot.recorder && slot.recorder->is_recording();
  }
  // The engine's events without the ones that arrive at their own pace.
  static std::vector<std::pair<std::string, nlohmann::json>> dictation_events() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : (*app)->events())
      if (e.name != "audio_data" && e.name != "ws_status" && e.name != "ready") out.emplace_back(e.name, e.payload);
    return out;
  }

  // One whole dictation of the sound in the file, as a user makes it, with every check.
  // modifiers_after: how long Ctrl and Shift stay down after V is let go.
  void dictate(const std::filesystem::path& wav, std::chrono::milliseconds modifiers_after = 0ms) {
    const Pcm played = read_wav(wav);
    ASSERT_GT(played.rate, 0u);
    ASSERT_GT(played.seconds(), 1.0);

    PasteWindow window;
    ASSERT_TRUE(window.start(QM_PASTE_FIXTURE));
    ASSERT_EQ(window.ask("focus"), "FOCUSED");
    auto [focus, rc] = run("xdotool getwindowfocus");
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(std::stoul(focus), std::stoul(window.window()));
    ASSERT_TRUE(qm::testing::xclip_in(kClipboardBefore));

    const auto usage_before = store::load_usage(store::usage_path()).totalTranscriptions;
    const auto history_before = store::load_history(store::history_path()).size();
    const std::size_t frames_before = service->frames().size();
    (*app)->clear();
    log::Capture capture;
    const auto hotkey_events = [&] {
      const auto lines = capture.lines();
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("Global hotkey event: ") != std::string::npos; });
    };

    // Hold Ctrl+Shift+V: the press starts the recording.
    const auto pressed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(sh("xdotool keydown ctrl+shift+v"));
    const nlohmann::json recording = "recording";
    const bool started = (*app)->wait_for("state_changed", 5s, &recording);
    if (!started) sh("xdotool keyup v shift ctrl");
    ASSERT_TRUE(started);
    EXPECT_TRUE(eventually([] { return recorder_recording(); }, 5s));
    std::this_thread::sleep_for(700ms);  // a new record stream's first fraction of a second is silent
    ASSERT_TRUE(sh("paplay -d vmic_sink '" + wav.string() + "'"));
    std::this_thread::sleep_for(300ms);
    // Let go: V first (the release stops the recording), then the modifiers. One xdotool run does
    // both, so how long the modifiers stay down does not hang on how fast a busy machine starts a
    // second process.
    if (modifiers_after.count() == 0) {
      ASSERT_TRUE(sh("xdotool keyup v shift ctrl"));
    } else {
      ASSERT_TRUE(
          sh("xdotool keyup v sleep " + std::to_string(modifiers_after.count() / 1000.0) + " keyup shift ctrl"));
    }
    // At least as long as V was down.
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed_at).count();

    ASSERT_TRUE((*app)->wait_for("history_updated", 20s));
    EXPECT_EQ(state(), core::DictationState::idle);
    EXPECT_FALSE(recorder_recording());

    // The focused entry holds exactly the transcript; the clipboard holds what it held before.
    std::optional<std::string> entry;
    (void)eventually(
        [&] {
          entry = window.entry_text();
          return entry == kTranscript;
        },
        2s);
    EXPECT_EQ(entry, kTranscript);
    EXPECT_EQ(xclip_out(), kClipboardBefore);

    // Both edges of the hotkey reached the action.
    EXPECT_EQ(hotkey_events(), 2);  // one press and one release, however long the key was held
    EXPECT_TRUE(capture.contains("Starting recording..."));
    EXPECT_TRUE(capture.contains("Stopping recording..."));
    EXPECT_FALSE(capture.contains("Failed to handle hotkey event"));
    EXPECT_TRUE(capture.contains("Typing via clipboard: 18 chars"));

    // The service: the start message, the recording as 16 kHz PCM, then the 14-byte end message.
    const auto all = service->frames();
    const std::vector<ServiceFrame> frames(all.begin() + static_cast<std::ptrdiff_t>(frames_before), all.end());
    std::vector<ServiceFrame> data;
    for (const auto& f : frames)
      if (f.kind == ServiceFrame::Kind::text || f.kind == ServiceFrame::Kind::binary) data.push_back(f);
    ASSERT_GE(data.size(), 3u);
    EXPECT_EQ(data.front().kind, ServiceFrame::Kind::text);
    EXPECT_EQ(data.front().data, core::build_start_message(store::AppSettings{}));
    EXPECT_EQ(data.back().kind, ServiceFrame::Kind::text);
    EXPECT_EQ(data.back().data, R"({"type":"end"})");
    EXPECT_EQ(data.back().data.size(), 14u);
    const int connection = data.front().connection;
    std::size_t texts = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(data[i].connection, connection);
      if (data[i].kind == ServiceFrame::Kind::text) ++texts;
      if (i > 0 && i + 1 < data.size()) {
        EXPECT_EQ(data[i].kind, ServiceFrame::Kind::binary) << "frame " << i;
      }
    }
    EXPECT_EQ(texts, 2u);

    const std::string bytes = core::test::concat_binary(frames);
    ASSERT_EQ(bytes.size() % 2, 0u);
    Pcm streamed;
    streamed.rate = 16000;
    streamed.samples = le16_samples(bytes, 0, bytes.size(), 1);
    // The whole hold went out: at least the played audio, at most the time the keys were down.
    EXPECT_GT(streamed.seconds(), played.seconds());
    EXPECT_LT(streamed.seconds(), held + 0.5);
    // And the speech in it lasts as long as the speech that was played.
    EXPECT_GT(peak_of(streamed.samples), 1000);
    EXPECT_NEAR(loud_span(streamed), loud_span(played), 0.25);

    // Events, in order.
    auto got = dictation_events();
    const Events want = {{"recording_reset", nullptr},      {"state_changed", "recording"},
                         {"state_changed", "transcribing"}, {"transcription_result", kTranscript},
                         {"state_changed", "inputting"},    {"state_changed", "idle"},
                         {"usage_updated", nullptr},        {"history_updated", nullptr}};
    ASSERT_EQ(got.size(), want.size()) << nlohmann::json(got).dump();
    // "recording_reset" goes through the overlay window before or after "state_changed" "recording".
    std::sort(got.begin(), got.begin() + 2);
    EXPECT_EQ(got, want) << nlohmann::json(got).dump();
    EXPECT_FALSE((*app)->visible("recording"));

    // One more transcription and one more history entry, with the transcript.
    const auto usage = store::load_usage(store::usage_path());
    EXPECT_EQ(usage.totalTranscriptions, usage_before + 1);
    const auto history = store::load_history(store::history_path());
    ASSERT_EQ(history.size(), history_before + 1);
    EXPECT_EQ(history.back().text, kTranscript);
    EXPECT_NEAR(history.back().durationSecs, std::round(streamed.seconds()), 1.0);
  }

  static inline std::string* skip_reason = nullptr;
  static inline testing::PlatformRig* rig = nullptr;
  static inline testing::WsTestService* service = nullptr;
  static inline std::shared_ptr<platform::fake::FakeAppHandle>* app = nullptr;
  static inline std::shared_ptr<core::SharedApp>* object = nullptr;
  static inline std::shared_ptr<core::EngineShared>* engine = nullptr;  // the app's shared state
};

TEST_F(DictationDesktop, HoldTheHotkeySpeakLetGoAndTheTranscriptIsPasted) {
  const auto wav = rig->root() / "speech.wav";
  ASSERT_TRUE(sh("espeak-ng -w '" + wav.string() + "' 'Hello, this is a dictation test, one two three.'"));
  dictate(wav);
}

TEST_F(DictationDesktop, TwoDictationsInARow) {
  const auto wav = rig->root() / "tone.wav";
  ASSERT_TRUE(sh("sox -n -r 48000 -c 2 -b 16 '" + wav.string() + "' synth 1.6 sine 440 vol 0.5 pad 0.3 0.3"));
  dictate(wav);
  dictate(wav);
}

// Ctrl and Shift still held when the transcript comes back: the paste waits for them, so it is
// a plain Ctrl+V and not the hotkey again.
TEST_F(DictationDesktop, ModifiersLetGoAfterTheKey) {
  const auto wav = rig->root() / "tone-short.wav";
  ASSERT_TRUE(sh("sox -n -r 48000 -c 2 -b 16 '" + wav.string() + "' synth 1.2 sine 660 vol 0.5 pad 0.2 0.2"));
  dictate(wav, 400ms);
}

TEST_F(DictationDesktop, SignedInWithoutCreditsTheHoldIsRefusedTwice) {
  ASSERT_TRUE(
      store::update_settings(store::settings_path(), [](store::AppSettings& s) { s.desktop_token = "tok-123"; }));
  ASSERT_EQ(store::load_settings(store::settings_path()).value().desktop_token, std::optional<std::string>("tok-123"));
  CreditStateGuard guard;
  credit_state.store(0);

  ASSERT_TRUE(eventually([] { return !(*engine)->recording_active.load(); }));
  const std::size_t frames_before = service->frames().size();
  const int connections_before = service->connections();
  const auto usage_before = store::load_usage(store::usage_path());
  const auto history_before = store::load_history(store::history_path());
  (*app)->clear();
  log::Capture capture;

  ASSERT_TRUE(sh("xdotool keydown ctrl+shift+v"));
  const bool first = eventually([] { return !(*app)->events().empty(); }, 5s);
  EXPECT_FALSE(recorder_recording());
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(state(), core::DictationState::idle);
  EXPECT_FALSE(recorder_recording());
  ASSERT_TRUE(sh("xdotool keyup v shift ctrl"));
  ASSERT_TRUE(first);
  const bool second = eventually([] { return (*app)->events().size() >= 2; }, 5s);
  EXPECT_TRUE(second);
  std::this_thread::sleep_for(500ms);  // anything else would have arrived by now

  const auto events = (*app)->events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.via, "recording");
    EXPECT_EQ(e.name, "recording_blocked");
    EXPECT_EQ(e.payload, "no_credits");
  }
  EXPECT_TRUE((*app)->visible("recording"));
  EXPECT_EQ(state(), core::DictationState::idle);
  EXPECT_FALSE(recorder_recording());
  EXPECT_FALSE(capture.contains("Hotkey triggered"));
  EXPECT_FALSE(capture.contains("Starting recording..."));

  // Nothing went to the service, and nothing was counted.
  const auto all = service->frames();
  for (std::size_t i = frames_before; i < all.size(); ++i) {
    EXPECT_TRUE(all[i].kind != ServiceFrame::Kind::text && all[i].kind != ServiceFrame::Kind::binary)
        << "frame " << i << ": " << all[i].data.substr(0, 80);
  }
  EXPECT_EQ(service->connections(), connections_before);
  EXPECT_EQ(store::load_usage(store::usage_path()), usage_before);
  EXPECT_EQ(store::load_history(store::history_path()), history_before);

  (void)(*app)->hide_window("recording");
  ASSERT_TRUE(store::update_settings(store::settings_path(), [](store::AppSettings& s) { s.desktop_token.reset(); }));
}

}  // namespace
}  // namespace qm::integration
