/*
 * Builds the start message the client sends on the transcription WebSocket, trims Unicode white
 * space from both ends of a transcript, and recognises a credits refusal among the service's
 * answers.
 */
#include "core/ws_protocol.h"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "common/text.h"

namespace qm::core {

std::string build_start_message(const store::AppSettings& s, bool with_token) {
  nlohmann::json m = nlohmann::json::object();  // std::map: members in byte order of their keys
  m["engine"] = s.stt_engine;
  if (!s.prompt_words.empty()) m["hotwords"] = s.prompt_words;
  // translate_to on its own also turns postProcess on.
  if (s.post_process || s.translate_to) m["postProcess"] = true;
  if (s.desktop_token && with_token) m["token"] = "Bearer " + *s.desktop_token;
  if (s.translate_to) m["translateTo"] = *s.translate_to;
  m["type"] = "start";
  // The output is compact and keeps non-ASCII characters as UTF-8, and invalid UTF-8 in a setting
  // is replaced instead of making dump throw. With only an engine set, the text has just the
  // "engine" and "type" keys, in that order.
  return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Characters are decoded loosely (overlong forms included), a stray byte as one U+FFFD.
std::string trim_unicode_ws(std::string_view t) {
  std::size_t begin = 0;
  while (begin < t.size()) {
    const Utf8Seq c = decode_utf8_lossy(t, begin, Utf8Check::loose);
    if (!is_white_space(c.cp)) break;
    begin += c.len;
  }
  // From the end: find the start of the last character and test it.
  std::size_t end = t.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Utf8Seq c = decode_utf8_lossy(t, start, Utf8Check::loose);
    if (start + c.len != end || !is_white_space(c.cp)) break;
    end = start;
  }
  return std::string(t.substr(begin, end - begin));
}

bool is_credits_refusal(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto type = reply.find("type");
  auto message = reply.find("message");
  if (type == reply.end() || *type != "error" || message == reply.end() || !message->is_string()) return false;
  std::string text = message->get<std::string>();
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text.find("credit") != std::string::npos;
}

}  // namespace qm::core
