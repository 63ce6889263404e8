// Small UTF-8 helpers shared by the stores, the engine and the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Number of Unicode scalar values (characters, not bytes) of valid UTF-8 text; a byte that does
// not start a sequence counts as one.
inline std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// One UTF-8 sequence: its code point and its length in bytes; len is 0 when none starts there.
struct Utf8Seq {
  char32_t cp = 0;
  std::size_t len = 0;
};

// Strict: the shortest form of a scalar value (no surrogates, nothing above U+10FFFF).
// Loose: any lead byte of two to four bytes with its continuation bytes (overlong forms,
// surrogates and values up to U+1FFFFF included).
enum class Utf8Check { strict, loose };

// Decodes the sequence at s[i] (i < s.size()).
Utf8Seq decode_utf8_at(std::string_view s, std::size_t i, Utf8Check check = Utf8Check::strict);

// As decode_utf8_at, but where no sequence starts at s[i]: U+FFFD with a length of one byte.
Utf8Seq decode_utf8_lossy(std::string_view s, std::size_t i, Utf8Check check = Utf8Check::strict);

// Whether all of s is strict UTF-8.
bool is_valid_utf8(std::string_view s);

// s as valid UTF-8: each ill-formed sequence (its longest start of a well-formed one, or one
// byte) becomes U+FFFD.
std::string lossy_utf8(std::string_view s);

// Appends the UTF-8 form of cp (at most U+1FFFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace qm
