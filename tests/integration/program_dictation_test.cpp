// The real program dictating under the headless desktop: its service origin is the test's TLS
// service on the build's loopback origin, the hotkey is held with xdotool while speech plays into the
// virtual microphone, and the transcript lands in a focused window of the test's own. Also "Exit"
// while a dictation and the main page's level monitor run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "core/ws_client.h"
#include "core/ws_protocol.h"
#include "fixtures/desktop.h"
#include "fixtures/paste_window.h"
#include "fixtures/program_env.h"
#include "fixtures/program_probe.h"
#include "fixtures/run_command.h"
#include "fixtures/test_certs.h"
#include "fixtures/ws_test_service.h"
#include "store/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::history_size;
using qm::testing::ProgramRun;
using qm::testing::pump_for;
using qm::testing::pump_until;
using qm::testing::ServiceFrame;
using qm::testing::sh;
using qm::testing::total_transcriptions;

// The port of the test build's service origin (QM_API_BASE), where the program connects.
const auto kOriginPort =
    static_cast<std::uint16_t>(std::stoi(qm::core::endpoint_from_api_base(qm::build::kApiBase).port));
constexpr const char* kTranscript = "typed by the program test";
constexpr const char* kClipboardBefore = "kept on the clipboard";

const auto& kEnv = qm::testing::add_program_env("program-dictation");

class ProgramDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qm::testing::no_display()) GTEST_SKIP() << *why;
    if (auto why = qm::testing::no_pulse()) GTEST_SKIP() << *why;
    if (!sh("command -v espeak-ng >/dev/null && command -v paplay >/dev/null && command -v xdotool >/dev/null"))
      GTEST_SKIP() << "espeak-ng, paplay or xdotool missing";
    service_ = std::make_unique<qm::testing::WsTestService>(qm::testing::test_certs(), kOriginPort);
    qm::testing::ServiceScript script;
    script.transcript = kTranscript;
    service_->set_script(script);
    // The program trusts the CA at this path: ours goes there before it starts.
    const fs::path ca = QM_EXTRA_CA_FILE;
    fs::create_directories(ca.parent_path());
    fs::copy_file(qm::testing::test_certs().ca_pem, ca, fs::copy_options::overwrite_existing);
    watcher_ = std::make_unique<qm::testing::TestWatcher>();
    ASSERT_TRUE(watcher_->take_name());
    wav_ = kEnv.dir() / "speech.wav";
    if (!fs::exists(wav_)) {
      ASSERT_TRUE(sh("espeak-ng -w '" + wav_.string() + "' 'Hello, this is a dictation test, one two three.'"));
    }
  }
  void TearDown() override {
    sh("xdotool keyup v shift ctrl >/dev/null 2>&1");  // nothing stays held after a failure
    if (p_ && p_->running()) {
      p_->terminate();
      EXPECT_TRUE(p_->wait_exit(20s).has_value());
    }
    if (p_) {
      EXPECT_EQ(p_->sanitizer_report(), "");
    }
  }

  ProgramRun& start(const std::string& tag) {
    p_ = std::make_unique<ProgramRun>(kEnv.dir() / tag);
    p_->start(QM_PROBE);
    return *p_;
  }

  // Holds the hotkey while the speech plays into the microphone, then lets go of `release`.
  void dictate(ProgramRun& p, const std::string& release) {
    ASSERT_TRUE(sh("xdotool keydown ctrl+shift+v"));
    ASSERT_TRUE(p.wait_log("Starting recording...", 10s)) << p.out();
    pump_for(700ms);  // a new record stream's first fraction of a second is silent
    ASSERT_TRUE(sh("paplay -d vmic_sink '" + wav_.string() + "'"));
    pump_for(300ms);
    ASSERT_TRUE(sh("xdotool keyup " + release));
  }
  static void expect_typed(qm::testing::PasteWindow& window) {
    std::optional<std::string> entry;
    EXPECT_TRUE(pump_until(
        [&] {
          entry = window.entry_text();
          return entry == kTranscript;
        },
        5s))
        << entry.value_or("(no answer)");
  }

  std::unique_ptr<qm::testing::WsTestService> service_;
  std::unique_ptr<qm::testing::TestWatcher> watcher_;
  std::unique_ptr<ProgramRun> p_;
  fs::path wav_;
};

TEST_F(ProgramDictation, HoldTheHotkeySpeakLetGoAndTheTranscriptLandsInTheFocusedWindow) {
  ProgramRun& p = start("dictate");
  ASSERT_TRUE(p.wait_ready()) << p.err();

  qm::testing::PasteWindow window;
  ASSERT_TRUE(window.start(QM_PASTE_FIXTURE));
  ASSERT_EQ(window.ask("focus"), "FOCUSED");
  ASSERT_EQ(qm::testing::output("xdotool getwindowfocus"), window.window());
  ASSERT_TRUE(qm::testing::xclip_in(kClipboardBefore));
  const auto history_before = history_size(p);
  const auto usage_before = total_transcriptions(p);
  const auto frames_before = service_->frames().size();

  ASSERT_NO_FATAL_FAILURE(dictate(p, "v shift ctrl"));

  ASSERT_TRUE(pump_until([&] { return history_size(p) == history_before + 1; }, 30s)) << p.out();
  expect_typed(window);
  EXPECT_EQ(qm::testing::xclip_out(), kClipboardBefore);
  EXPECT_EQ(total_transcriptions(p), usage_before + 1);
  EXPECT_EQ(p.read_json("history.json")["entries"].back()["text"], kTranscript);
  EXPECT_TRUE(p.log_contains("Stopping recording..."));

  // The service: the start message, the recording as binary frames, then the end message.
  const auto all = service_->frames();
  std::vector<ServiceFrame> data;
  for (std::size_t i = frames_before; i < all.size(); ++i)
    if (all[i].kind == ServiceFrame::Kind::text || all[i].kind == ServiceFrame::Kind::binary) data.push_back(all[i]);
  ASSERT_GE(data.size(), 3u);
  EXPECT_EQ(data.front().kind, ServiceFrame::Kind::text);
  EXPECT_EQ(data.front().data, qm::core::build_start_message(qm::store::AppSettings{}));
  EXPECT_EQ(data.back().data, R"({"type":"end"})");
  std::size_t pcm = 0;
  for (std::size_t i = 1; i + 1 < data.size(); ++i) {
    EXPECT_EQ(data[i].kind, ServiceFrame::Kind::binary) << "frame " << i;
    pcm += data[i].data.size();
  }
  EXPECT_GT(pcm, 16000u * 2u) << "less than a second of 16 kHz audio";

  // The engine's events reached the main page: its counters moved on their own.
  EXPECT_TRUE(pump_until(
      [&] {
        auto r = p.eval("main", "return document.querySelector('[data-testid=\"stat-total\"]')?.textContent ?? ''");
        return r.ok && r.value.is_string() &&
               r.value.get<std::string>().find(std::to_string(usage_before + 1)) != std::string::npos;
      },
      10s));
}

// The user keeps Ctrl and Shift down after letting go of V: the paste waits for them. Meanwhile
// the hotkey, tapped again, is answered at once as the busy state says, and the main window's
// commands answer at once; once the keys come up the text is typed.
TEST_F(ProgramDictation, APasteWaitingForHeldKeysLeavesTheHotkeyAndTheWindowsFree) {
  ProgramRun& p = start("held-keys");
  ASSERT_TRUE(p.wait_ready()) << p.err();
  qm::testing::PasteWindow window;
  ASSERT_TRUE(window.start(QM_PASTE_FIXTURE));
  ASSERT_EQ(window.ask("focus"), "FOCUSED");

  ASSERT_NO_FATAL_FAILURE(dictate(p, "v"));
  ASSERT_TRUE(p.wait_log_containing("Typing via clipboard: ", 30s)) << p.out();
  pump_for(200ms);

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  ASSERT_TRUE(sh("xdotool key v"));  // Ctrl+Shift+V again: the natural retry
  EXPECT_TRUE(p.wait_log_containing("Cannot handle hotkey in state inputting", 3s)) << p.out();
  const auto hotkey_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();

  // Each command timed in the page, as the pages call them.
  auto r = p.eval("main", R"(
    const calls = [["get_current_state", {}], ["get_ws_status", {}], ["start_mic_monitor", {}],
                   ["set_audio_device", {device: null}], ["trigger_hotkey", {}]];
    const out = {};
    for (const [cmd, args] of calls) {
      const t = performance.now();
      let answer;
      try { answer = await window.webkit.messageHandlers.qm.postMessage({cmd, args}); }
      catch (e) { answer = "refused: " + String(e?.message ?? e); }
      out[cmd] = {ms: performance.now() - t, answer: answer ?? null};
    }
    return out;)",
                  5s);
  const bool still_waiting = !p.log_contains("Text input complete") && !p.log_contains("still held down");
  ASSERT_TRUE(r.ok) << r.error;
  std::cout << "hotkey answered after " << hotkey_ms << " ms; commands: " << r.value.dump() << "\n";
  EXPECT_LT(hotkey_ms, 1500) << "the hotkey listener waited for the paste";
  for (const auto& [cmd, v] : r.value.items())
    EXPECT_LT(v["ms"].get<double>(), 1000.0) << cmd << " waited for the paste";
  EXPECT_EQ(r.value["get_current_state"]["answer"], "inputting");
  EXPECT_TRUE(still_waiting) << "the paste ended before the commands were answered";

  ASSERT_TRUE(sh("xdotool keyup shift ctrl"));
  ASSERT_TRUE(p.wait_log("Text input complete", 10s)) << p.out();
  expect_typed(window);
}

TEST_F(ProgramDictation, ExitWhileDictatingAndWhileTheLevelMonitorRuns) {
  ProgramRun& p = start("exit");
  ASSERT_TRUE(p.wait_ready()) << p.err();

  // The home page shows the level of the microphone: sound into it lights the meter's bars.
  const std::string meter_js =
      "return Math.max(0, ...[...document.querySelectorAll('[data-testid=\"level-meter\"] span')]"
      ".map((b) => Number(b.dataset.fill ?? 0)))";
  ASSERT_TRUE(sh("paplay -d vmic_sink '" + wav_.string() + "' &"));
  double peak = 0;
  const auto meter_lights = [&] {
    auto r = p.eval("main", meter_js);
    if (r.ok && r.value.is_number()) peak = std::max(peak, r.value.get<double>());
    return peak > 0.1;
  };
  EXPECT_TRUE(pump_until(meter_lights, 10s)) << "the meter stayed at " << peak;

  // A dictation under way: the hotkey held and the capture running.
  ASSERT_TRUE(sh("xdotool keydown ctrl+shift+v"));
  ASSERT_TRUE(p.wait_log("Starting recording...", 10s)) << p.out();
  ASSERT_TRUE(sh("paplay -d vmic_sink '" + wav_.string() + "' &"));
  ASSERT_TRUE(service_->wait_until(
      [](const std::vector<ServiceFrame>& f) {
        return std::count_if(f.begin(), f.end(),
                             [](const ServiceFrame& x) { return x.kind == ServiceFrame::Kind::binary; }) >= 2;
      },
      10s))
      << "no audio reached the service";
  // The level thread still runs: the meter follows the speech of the dictation too.
  peak = 0;
  EXPECT_TRUE(pump_until(meter_lights, 10s)) << "the meter stayed at " << peak;
  ASSERT_TRUE(p.running());

  std::string error;
  ASSERT_TRUE(p.exit_from_tray(*watcher_, &error)) << error;
  EXPECT_EQ(p.wait_exit(20s), 0) << p.err();
  EXPECT_EQ(p.signal(), 0);
  EXPECT_TRUE(p.has_log("Quitting app"));
  const std::string text = qm::testing::program_probe_detail::slurp(p.log_file());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the log ends inside a line";
  EXPECT_EQ(p.sanitizer_report(), "");
  EXPECT_EQ(p.err().find("terminate called"), std::string::npos) << p.err();
  sh("xdotool keyup v shift ctrl");
}

}  // namespace
