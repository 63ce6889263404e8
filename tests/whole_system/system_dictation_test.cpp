// The whole system on the headless desktop: the real program (quillmoran-probe) and the real
// quillmoran-devservice with speech recognition on the build's loopback origin. A one-time-code
// sign-in through the page's bridge, a spoken dictation into a focused window, then the credits
// running out: the service refuses the next dictation, and once the pages know the balance is zero
// the hotkey shows the no-credits notice and records nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "core/ws_client.h"
#include "fixtures/desktop.h"
#include "fixtures/paste_window.h"
#include "fixtures/program_probe.h"
#include "fixtures/run_command.h"
#include "fixtures/test_dir.h"
#include "fixtures/word_error_rate.h"
#include "tools/devservice_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::history_size;
using qm::testing::page_text;
using qm::testing::ProgramRun;
using qm::testing::pump_for;
using qm::testing::pump_until;
using qm::testing::sh;
using qm::testing::total_transcriptions;
using qm::testing::wait_page_text;

// The port of the test build's service origin (QM_API_BASE), where the program connects.
const std::string kOriginPort = qm::core::endpoint_from_api_base(qm::build::kApiBase).port;
constexpr const char* kPhone = "+15550100";
constexpr const char* kClipboardBefore = "kept on the clipboard";
// A sentence and a voice that PocketSphinx decodes well (most of espeak-ng's voices and sentences
// come out with half the words wrong or worse).
constexpr const char* kSentence = "we are going to the park and then i want to go home";
constexpr const char* kVoice = "-v en-us+f2 -s 140";

std::size_t count_matches(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class SystemDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qm::testing::no_display()) GTEST_SKIP() << *why;
    if (auto why = qm::testing::no_pulse()) GTEST_SKIP() << *why;
    if (!sh("command -v espeak-ng >/dev/null && command -v paplay >/dev/null && command -v xdotool >/dev/null && "
            "command -v xclip >/dev/null"))
      GTEST_SKIP() << "espeak-ng, paplay, xdotool or xclip missing";
    dir_ = std::make_unique<qm::testing::TestDir>("system-dictation");
    bus_ = std::make_unique<qm::testing::PrivateBus>(*dir_ / "bus");
    watcher_ = std::make_unique<qm::testing::TestWatcher>();
    ASSERT_TRUE(watcher_->take_name());
    wav_ = *dir_ / "speech.wav";
    ASSERT_TRUE(sh(std::string("espeak-ng ") + kVoice + " -w '" + wav_.string() + "' '" + kSentence + "'"));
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
    if (HasFailure() && svc_) std::printf("--- service log ---\n%s\n", svc_->log().c_str());
    if (HasFailure() && p_) std::printf("--- program log ---\n%s\n", p_->read_data("logs/Quillmoran.log").c_str());
  }

  // Holds Ctrl+Shift+V while the speech plays into the virtual microphone, then lets go.
  void hold_and_speak(ProgramRun& p, bool expect_recording) {
    const auto starts = count_log("Starting recording...");
    ASSERT_TRUE(sh("xdotool keydown ctrl+shift+v"));
    if (expect_recording) {
      ASSERT_TRUE(pump_until([&] { return count_log("Starting recording...") > starts; }, 10s)) << p.out();
      pump_for(700ms);  // a new record stream's first fraction of a second is silent
    } else {
      pump_for(500ms);
    }
    ASSERT_TRUE(sh("paplay -d vmic_sink '" + wav_.string() + "'"));
    pump_for(300ms);
    ASSERT_TRUE(sh("xdotool keyup v shift ctrl"));
  }
  std::size_t count_log(const std::string& message) const {
    const auto l = p_->log();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), message));
  }

  std::unique_ptr<qm::testing::TestDir> dir_;
  std::unique_ptr<qm::testing::PrivateBus> bus_;
  std::unique_ptr<qm::testing::TestWatcher> watcher_;
  std::unique_ptr<qm::test::DevService> svc_;
  std::unique_ptr<ProgramRun> p_;
  fs::path wav_;
};

TEST_F(SystemDictation, SignInDictateThroughRecognitionThenRunOutOfCredits) {
  // One credit: the first dictation (under a minute at 1 credit a minute) uses it up.
  svc_ = std::make_unique<qm::test::DevService>(*dir_ / "service",
                                                std::vector<std::string>{"--port", kOriginPort, "--credits", "1"});
  ASSERT_TRUE(svc_->running()) << svc_->log();
  ASSERT_EQ(std::to_string(svc_->port()), kOriginPort);
  // The program trusts the CA at this path: the service's goes there before it starts.
  const fs::path ca = QM_EXTRA_CA_FILE;
  fs::create_directories(ca.parent_path());
  fs::copy_file(svc_->ca_pem(), ca, fs::copy_options::overwrite_existing);

  p_ = std::make_unique<ProgramRun>(*dir_ / "program");
  ProgramRun& p = *p_;
  p.start(QM_PROBE);
  ASSERT_TRUE(p.wait_ready()) << p.err();

  // 1. Sign in with a one-time code, through the page's bridge.
  {
    auto sent = p.invoke("request_otp", {{"phone", kPhone}});
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_TRUE(sent.value.is_null()) << sent.value;
    const auto code = svc_->wait_log(R"(one-time code for \+15550100: (\d{6}))", 5s);
    ASSERT_TRUE(code) << svc_->log();
    auto wrong = p.invoke("verify_otp", {{"phone", kPhone}, {"code", *code == "000000" ? "111111" : "000000"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_NE(wrong.error.find("Invalid code"), std::string::npos) << wrong.error;
    auto verified = p.invoke("verify_otp", {{"phone", kPhone}, {"code", *code}});
    ASSERT_TRUE(verified.ok) << verified.error;
    EXPECT_EQ(verified.value.value("phone", ""), kPhone) << verified.value;
    const json settings = p.read_json("settings.json");
    EXPECT_EQ(settings.value("user_phone", ""), kPhone) << settings;
    EXPECT_TRUE(settings.contains("desktop_token") && !settings["desktop_token"].is_null()) << settings;
    EXPECT_EQ(p.read_data("settings.json").find("Bearer"), std::string::npos);

    auto info = p.invoke("get_user_info");
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.value.value("creditBalance", -1.0), 1.0) << info.value;
    // The pages read the account when they start: a reload shows it in the account menu and the credits card.
    (void)p.eval("main", "setTimeout(() => location.reload(), 0); return true");
    EXPECT_TRUE(wait_page_text(p, "[data-testid=\"credits-figure\"]", "1", 20s))
        << page_text(p, "[data-testid=\"credits-card\"]");
    EXPECT_TRUE(pump_until([&] { return !page_text(p, "[data-testid=\"user-menu\"]").empty(); }, 5s));
  }

  // 2. A dictation: the hotkey held while the sentence plays; the words land in the focused window.
  qm::testing::PasteWindow window;
  ASSERT_TRUE(window.start(QM_PASTE_FIXTURE));
  ASSERT_EQ(window.ask("focus"), "FOCUSED");
  ASSERT_EQ(qm::testing::output("xdotool getwindowfocus"), window.window());
  ASSERT_TRUE(qm::testing::xclip_in(kClipboardBefore));
  const auto history_before = history_size(p);
  const auto usage_before = total_transcriptions(p);

  hold_and_speak(p, true);
  ASSERT_TRUE(pump_until([&] { return history_size(p) == history_before + 1; }, 30s)) << p.out();
  const std::string recorded = p.read_json("history.json")["entries"].back().value("text", "");
  std::optional<std::string> typed;
  EXPECT_TRUE(pump_until(
      [&] {
        typed = window.entry_text();
        return typed && !typed->empty() && *typed == recorded;
      },
      5s))
      << "typed " << typed.value_or("(no answer)") << ", recorded " << recorded;
  const double wer = qm::testing::word_error_rate(kSentence, typed.value_or(""));
  std::printf("said \"%s\", typed \"%s\": word error rate %.2f\n", kSentence, typed.value_or("").c_str(), wer);
  {  // one line per run, kept across runs in the test's working folder
    char rate[16];
    std::snprintf(rate, sizeof rate, "%.3f", wer);
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    std::ofstream("system_dictation_wer.txt", std::ios::app)
        << when << " word error rate " << rate << ", said " << json(kSentence).dump() << ", typed "
        << json(typed.value_or("")).dump() << "\n";
  }
  EXPECT_LE(wer, 0.5) << typed.value_or("");
  EXPECT_EQ(qm::testing::xclip_out(), kClipboardBefore);
  EXPECT_EQ(total_transcriptions(p), usage_before + 1);
  EXPECT_TRUE(
      svc_->wait_log(R"(WS session \(u_\w+, engine doubao\): [0-9.]+ s of audio, 1 credits used, balance 0,)", 5s))
      << svc_->log();

  // The main page's counters and the credits card follow on their own.
  const std::string total = std::to_string(usage_before + 1);
  EXPECT_TRUE(wait_page_text(p, "[data-testid=\"stat-total-value\"]", total))
      << page_text(p, "[data-testid=\"stat-total-value\"]");
  EXPECT_TRUE(wait_page_text(p, "[data-testid=\"stat-today-value\"]", total))
      << page_text(p, "[data-testid=\"stat-today-value\"]");
  // One short dictation: fewer than 1000 characters and under a minute, shown as they are.
  const json usage = p.read_json("usage.json");
  const auto chars = usage.value("totalCharacters", std::uint64_t{0});
  const auto secs = usage.value("totalDurationSecs", std::uint64_t{0});
  EXPECT_EQ(chars, recorded.size());
  ASSERT_GT(secs, 0u);
  ASSERT_LT(secs, 60u);
  EXPECT_TRUE(wait_page_text(p, "[data-testid=\"stat-chars-value\"]", std::to_string(chars)))
      << page_text(p, "[data-testid=\"stat-chars-value\"]");
  EXPECT_TRUE(wait_page_text(p, "[data-testid=\"stat-time-value\"]", std::to_string(secs) + "s"))
      << page_text(p, "[data-testid=\"stat-time-value\"]");
  EXPECT_TRUE(wait_page_text(p, "[data-testid=\"credits-figure\"]", "0"))
      << page_text(p, "[data-testid=\"credits-card\"]");

  // 3. The credits are used up. The next hold: the service refuses the session, the overlay says
  // why, nothing is recorded or typed, the clipboard is left alone.
  ASSERT_TRUE(window.ask("clear").has_value());
  ASSERT_EQ(window.ask("focus"), "FOCUSED");
  const std::string history_file = p.read_data("history.json");
  const std::string usage_file = p.read_data("usage.json");
  hold_and_speak(p, true);
  EXPECT_TRUE(svc_->wait_log(R"(WS session refused \([^)]*\): Insufficient credits)", 10s)) << svc_->log();
  EXPECT_TRUE(pump_until(
      [&] {
        auto r = p.invoke("get_current_state");
        return r.ok && r.value == "idle";
      },
      20s));
  // The failure reaches the main page as an error toast.
  EXPECT_TRUE(pump_until(
      [&] {
        auto r = p.eval(
            "main", "return [...document.querySelectorAll('[role=\"alert\"]')].map((e) => e.textContent).join('|')");
        return r.ok && r.value.is_string() &&
               r.value.get<std::string>().find("Transcription failed") != std::string::npos;
      },
      5s));
  // The overlay shows the no-credits notice in place of the failure, and hides it by itself.
  const auto overlay_says_no_credits = [&] {
    auto w = p.window("recording");
    return w.ok && w.value.value("visible", false) &&
           page_text(p, "[data-testid=\"pill\"]", "recording").find("No credits") != std::string::npos;
  };
  EXPECT_TRUE(pump_until(overlay_says_no_credits, 5s))
      << p.window("recording").value << " " << page_text(p, "[data-testid=\"pill\"]", "recording");
  EXPECT_TRUE(pump_until(
      [&] {
        auto w = p.window("recording");
        return w.ok && !w.value.value("visible", true);
      },
      6s));
  EXPECT_EQ(p.read_data("history.json"), history_file);
  EXPECT_EQ(p.read_data("usage.json"), usage_file);
  EXPECT_EQ(window.entry_text().value_or("(no answer)"), "");
  EXPECT_EQ(qm::testing::xclip_out(), kClipboardBefore);

  // Once the pages hear that the credits are exhausted (their own handler, as the shell delivers
  // the event), the hotkey is refused at once: the overlay shows the no-credits notice, nothing
  // records.
  {
    auto r = p.eval("main", "window.__QM__.dispatch('credits_exhausted', null); return true");
    ASSERT_TRUE(r.ok) << r.error;
  }
  EXPECT_TRUE(wait_page_text(p, "[data-testid=\"credits-figure\"]", "0"));
  pump_for(300ms);  // the page's report of the zero balance reaches the program
  const auto starts = count_log("Starting recording...");
  const auto sessions_before = count_matches(svc_->log(), "WS session");
  ASSERT_TRUE(sh("xdotool keydown ctrl+shift+v"));
  EXPECT_TRUE(pump_until(overlay_says_no_credits, 5s))
      << p.window("recording").value << " " << page_text(p, "[data-testid=\"pill\"]", "recording");
  auto pill = p.eval("recording", "return document.querySelector('[data-testid=\"pill\"]')?.dataset.state ?? ''");
  EXPECT_EQ(pill.value, "blocked");
  ASSERT_TRUE(sh("paplay -d vmic_sink '" + wav_.string() + "'"));
  ASSERT_TRUE(sh("xdotool keyup v shift ctrl"));
  pump_for(1s);
  EXPECT_EQ(count_log("Starting recording..."), starts);
  EXPECT_EQ(count_matches(svc_->log(), "WS session"), sessions_before) << svc_->log();
  EXPECT_EQ(p.read_data("history.json"), history_file);
  EXPECT_EQ(p.read_data("usage.json"), usage_file);
  EXPECT_EQ(window.entry_text().value_or("(no answer)"), "");
  EXPECT_EQ(qm::testing::xclip_out(), kClipboardBefore);
  // The notice goes away by itself.
  EXPECT_TRUE(pump_until(
      [&] {
        auto w = p.window("recording");
        return w.ok && !w.value.value("visible", true);
      },
      6s));

  std::string error;
  ASSERT_TRUE(p.exit_from_tray(*watcher_, &error)) << error;
  EXPECT_EQ(p.wait_exit(20s), 0) << p.err();
}

}  // namespace
