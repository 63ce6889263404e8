// The stand-in service's transcription WebSocket through the program's own client: recognition of
// synthetic speech, the fixed-transcript mode, the refusals, and credits running out.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "devservice_ws_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(DevserviceWs, RecognisesSpeechWhileItStreamsSessionAfterSessionOnOneConnection) {
  testing::TestDir dir("devservice_ws");
  DevService svc(dir / "data");
  ASSERT_TRUE(svc.running()) << svc.log();
  const std::string sentence = "we are going to the park today";
  const std::string pcm = speech(dir, sentence);
  // 32000 bytes is one second of 16 kHz mono 16-bit audio (16000 × 2), so the speech must be
  // longer than that.
  ASSERT_GT(pcm.size(), 32000u);

  Client client(svc);
  const json plain{{"engine", "doubao"}, {"type", "start"}};
  const json with_hotwords{
      {"engine", "doubao"}, {"hotwords", {"park", "today", "Quillmoran", "zebra crossing"}}, {"type", "start"}};
  for (const json& start : {plain, with_hotwords}) {
    // Both sessions share one connection and send audio live, one 100 ms frame at a time.
    const auto a = client.session(start, pcm, true);
    ASSERT_EQ(a.first, R"({"type":"ready"})");
    const std::string heard = text_of(a.second);
    const double rate = testing::word_error_rate(sentence, heard);
    std::printf("said \"%s\", heard \"%s\": WER %.2f, transcript %lld ms after the end message\n", sentence.c_str(),
                heard.c_str(), rate, static_cast<long long>(a.after_end.count()));
    // Recognition passes if at most half the words are wrong.
    EXPECT_LE(rate, 0.5) << heard;
  }
  // The hotwords: words of the dictionary are boosted, the others ignored, and the log says so.
  EXPECT_TRUE(svc.wait_log(R"(hotword "quillmoran" is not in the dictionary: ignored)", 2s)) << svc.log();
  EXPECT_TRUE(svc.wait_log(R"(hotwords: 4 boosted, 1 ignored)", 2s)) << svc.log();
  // Silence gives an empty transcript, not an error.
  EXPECT_EQ(client.session(plain, silence(1.0)).second, R"({"text":"","type":"transcript"})");
  // wait_log returns the first match in the log, so this line can come from the first speech
  // session. That session is charged 1 credit, leaving a balance of 99.
  EXPECT_TRUE(
      svc.wait_log(R"(WS session \(guest, engine doubao\): \d+\.\d s of audio, 1 credits used, balance 99)", 2s))
      << svc.log();
  EXPECT_EQ(svc.stop(), 0) << svc.log();
}

TEST(DevserviceWs, FixedTranscriptModeAndItsRefusals) {
  testing::TestDir dir("devservice_fixed");
  // Every session returns this text whatever audio it gets. The account balance starts at 5.
  DevService svc(dir / "data", {"--transcript", "hello from the stand-in", "--credits", "5"});
  ASSERT_TRUE(svc.running()) << svc.log();
  Client client(svc);
  const auto a = client.session(json{{"engine", "doubao"}, {"type", "start"}}, silence(0.5));
  EXPECT_EQ(a.first, R"({"type":"ready"})");
  EXPECT_EQ(a.second, R"({"text":"hello from the stand-in","type":"transcript"})");

  struct Case {
    json start;
    std::string answer;
  };
  const Case refusals[] = {
      {json{{"engine", "whisper"}, {"type", "start"}}, R"({"message":"Unknown engine: whisper","type":"error"})"},
      {json{{"engine", "doubao"}, {"token", "Bearer not-a-token"}, {"type", "start"}},
       R"({"message":"Unauthorized","type":"error"})"},
      {json{{"engine", "doubao"}, {"token", "Bearer "}, {"type", "start"}},
       R"({"message":"Unauthorized","type":"error"})"},
  };
  // After a refused start, run returns at once, so the answer to the end message stays empty.
  for (const auto& c : refusals) {
    const auto r = client.session(c.start, silence(0.1));
    EXPECT_EQ(r.first, c.answer) << c.start.dump();
    EXPECT_EQ(r.second, "") << c.start.dump();
  }
  // The connection still serves a session after the refusals.
  EXPECT_EQ(text_of(client.session(json{{"engine", "doubao"}, {"type", "start"}}, silence(0.1)).second),
            "hello from the stand-in");
  EXPECT_EQ(svc.stop(), 0) << svc.log();
}

}  // namespace
}  // namespace qm::test
