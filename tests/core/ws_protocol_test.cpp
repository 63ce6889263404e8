/*
 * Checks the pure helpers of the WebSocket protocol: the start message built from settings and its
 * log form, the fixed end message, Unicode whitespace trimming, recognising a credits refusal,
 * parsing the endpoint from the service origin, and rounding to whole seconds. Each test feeds
 * literal inputs and compares exact outputs. Key order, escaping and field presence in the JSON
 * are therefore all part of what is pinned down.
 */
#include "core/ws_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/ws_client.h"

namespace qm::core {
namespace {

// Default settings carry no token, so the start message for them has no token field.
store::AppSettings signed_out() {
  return store::AppSettings{};
}

// In every expected string the keys come out in alphabetical order, and a field appears only when
// its setting calls for it.
TEST(StartMessage, ExactBytesForSettingsVariants) {
  struct Case {
    const char* name;
    std::function<void(store::AppSettings&)> change;
    std::string expected;
  };
  // A translate target turns on postProcess even when post_process was never set. An empty target
  // still counts as set and is sent as an empty translateTo.
  const std::vector<Case> cases = {
      {"signed out, defaults", [](auto&) {}, R"({"engine":"doubao","type":"start"})"},
      {"translate without post-processing", [](auto& s) { s.translate_to = "en"; },
       R"({"engine":"doubao","postProcess":true,"translateTo":"en","type":"start"})"},
      {"post-processing only", [](auto& s) { s.post_process = true; },
       R"({"engine":"doubao","postProcess":true,"type":"start"})"},
      {"both",
       [](auto& s) {
         s.post_process = true;
         s.translate_to = "ja";
       },
       R"({"engine":"doubao","postProcess":true,"translateTo":"ja","type":"start"})"},
      {"empty translate target", [](auto& s) { s.translate_to = ""; },
       R"({"engine":"doubao","postProcess":true,"translateTo":"","type":"start"})"},
      {"empty token", [](auto& s) { s.desktop_token = ""; }, R"({"engine":"doubao","token":"Bearer ","type":"start"})"},
      {"token", [](auto& s) { s.desktop_token = "abc.def"; },
       R"({"engine":"doubao","token":"Bearer abc.def","type":"start"})"},
      {"hotwords with quote, backslash, U+0001 and Chinese",
       [](auto& s) {
         s.prompt_words = {"say \"hi\"", "back\\slash", std::string("ctl\x01x"), "中文词", "tab\tnl\n"};
       },
       "{\"engine\":\"doubao\",\"hotwords\":[\"say \\\"hi\\\"\",\"back\\\\slash\",\"ctl\\u0001x\",\"中文词\","
       "\"tab\\tnl\\n\"],\"type\":\"start\"}"},
      {"everything",
       [](auto& s) {
         s.stt_engine = "whisper";
         s.prompt_words = {"Quillmoran"};
         s.post_process = true;
         s.desktop_token = "t0k";
         s.translate_to = "de";
       },
       R"({"engine":"whisper","hotwords":["Quillmoran"],"postProcess":true,"token":"Bearer t0k","translateTo":"de","type":"start"})"},
  };
  // Each case starts from fresh default settings, and its name is printed when it fails.
  for (const auto& c : cases) {
    auto s = signed_out();
    c.change(s);
    EXPECT_EQ(build_start_message(s), c.expected) << c.name;
  }
}

// With false as the second argument the token is dropped while every other field stays, giving the
// form that is written to the log.
TEST(StartMessage, LogFormLeavesTheTokenOut) {
  store::AppSettings s;
  s.desktop_token = "very-secret";
  s.translate_to = "en";
  EXPECT_EQ(build_start_message(s, false),
            R"({"engine":"doubao","postProcess":true,"translateTo":"en","type":"start"})");
}

// The end message is a fixed 14-byte text frame.
TEST(EndMessage, IsFourteenBytes) {
  EXPECT_EQ(kEndMessage, R"({"type":"end"})");
  EXPECT_EQ(kEndMessage.size(), 14u);
}

// Besides ASCII whitespace, the ideographic space U+3000, the no-break space U+00A0 and the line
// separator U+2028 are trimmed. Inner spaces are kept, and an invalid byte is not treated as
// whitespace.
TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_ws("  hello world \n"), "hello world");
  EXPECT_EQ(trim_unicode_ws("\t\r\n"), "");
  EXPECT_EQ(trim_unicode_ws(""), "");
  EXPECT_EQ(trim_unicode_ws("\u3000你好\u3000"), "你好");
  EXPECT_EQ(trim_unicode_ws("\u00a0a b\u2028"), "a b");
  EXPECT_EQ(trim_unicode_ws("x"), "x");
  EXPECT_EQ(trim_unicode_ws("\xff"), "\xff");  // a stray byte is kept
}

// Only a JSON object whose type is the string "error" and whose message is a string naming
// credits, in any letter case, counts. A non-string or missing message, another type, an array
// type or an array at the top level all give false.
TEST(CreditsRefusal, AnErrorWhoseMessageNamesCredits) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"error","message":"Insufficient credits"})", true},
      {R"({"type":"error","message":"CREDIT balance is 0"})", true},
      {R"({"type":"error","message":"quota exceeded"})", false},
      {R"({"type":"error","message":7})", false},
      {R"({"type":"error"})", false},
      {R"({"type":"hello","message":"credits"})", false},
      {R"({"type":["error"],"message":"credits"})", false},
      {R"(["error","credits"])", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_credits_refusal(nlohmann::json::parse(text)), want) << text;
}

// An https origin with no port gives port 443 and the wss URL with the /ws/transcribe path. An
// explicit port is kept, the optional second argument is stored as the extra CA file, and an http
// origin leaves the host empty.
TEST(Endpoint, ParsedFromTheServiceOrigin) {
  auto e = endpoint_from_api_base("https://api.example.com");
  EXPECT_EQ(e.host, "api.example.com");
  EXPECT_EQ(e.port, "443");
  EXPECT_EQ(ws_url(e), "wss://api.example.com/ws/transcribe");
  e = endpoint_from_api_base("https://localhost:8443", "/tmp/ca.pem");
  EXPECT_EQ(e.host, "localhost");
  EXPECT_EQ(e.port, "8443");
  EXPECT_EQ(e.extra_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(endpoint_from_api_base("http://plain").host, "");
}

// Halves round away from zero (0.5 to 1, 2.5 to 3). Negative input and NaN give 0, and infinity
// saturates to the largest 64-bit value.
TEST(WholeSeconds, NearestHalvesAwayFromZero) {
  EXPECT_EQ(whole_seconds(0.3f), 0u);
  EXPECT_EQ(whole_seconds(0.5f), 1u);
  EXPECT_EQ(whole_seconds(1.49f), 1u);
  EXPECT_EQ(whole_seconds(2.5f), 3u);
  EXPECT_EQ(whole_seconds(-1.0f), 0u);
  EXPECT_EQ(whole_seconds(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(whole_seconds(std::numeric_limits<float>::infinity()), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace qm::core
