/*
 * Decodes, checks, repairs and encodes UTF-8. decode_utf8_at does the work for decode_utf8_lossy
 * and is_valid_utf8, while lossy_utf8 checks byte ranges itself.
 */
#include "common/text.h"

namespace qm {

Utf8Seq decode_utf8_at(std::string_view s, std::size_t i, Utf8Check check) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  // The top bits of the lead byte give the length: 110xxxxx means two bytes, 1110xxxx three and
  // 11110xxx four. Continuation bytes and 0xF8 or above give 0.
  const std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || s.size() - i < len) return {};
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. For C3 A9, cp becomes 0x03 and then (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin rejects overlong forms; for example, C0 80 decodes to 0, which is below 0x80.
  if (check == Utf8Check::strict && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) return {};
  return {cp, len};
}

Utf8Seq decode_utf8_lossy(std::string_view s, std::size_t i, Utf8Check check) {
  const Utf8Seq seq = decode_utf8_at(s, i, check);
  return seq.len == 0 ? Utf8Seq{U'\uFFFD', 1} : seq;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode_utf8_at(s, i).len;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The bounds of the lead byte's sequence and of its second byte.
    std::size_t len = 0;
    // Narrowed second-byte bounds reject overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4) at the second byte. k therefore stops at the longest valid start, and a single
    // U+FFFD replaces exactly those bytes. Lead bytes that match no range, such as C0 or F5, keep
    // len 0 and are replaced one byte at a time.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) break;
    }
    if (len > 0 && k == len)
      out.append(s.substr(i, len));
    else
      out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace qm
