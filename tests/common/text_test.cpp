/*
 * Checks the UTF-8 helpers against fixed byte sequences. decode_utf8_at reads one sequence at a
 * position under the strict rule or the loose one, is_valid_utf8 judges a whole text, append_utf8
 * encodes one code point, and lossy_utf8 rewrites a text so that it passes the strict check. One
 * decode table drives both decoding modes and the whole-text check, so a row's strict length also
 * decides whether the row is valid as a text. The encode test reads each written sequence back
 * through the decoder, which ties the two directions together.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using qm::Utf8Check;

// One row of the decode table. A length of 0 means the decoder must refuse the bytes in that mode.
// cp is compared in whichever modes accept the row, so a row that both modes accept has one code
// point for both.
struct DecodeCase {
  std::string_view bytes;
  std::size_t strict_len;  // 0: invalid
  // Going by the rows, loose mode still takes overlongs, surrogates and values up to 0x1FFFFF in
  // four bytes. It refuses five-byte leads, 0xFF, lone continuation bytes and cut or broken
  // sequences.
  std::size_t loose_len;
  char32_t cp;  // of the loose decoding
};

TEST(Utf8Decode, TableOfSequences) {
  const DecodeCase cases[] = {
      {"A", 1, 1, U'A'},
      {"\xC3\xA9", 2, 2, 0xE9},
      {"\xE4\xBD\xA0", 3, 3, 0x4F60},
      {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
      {"\xC0\xA0", 0, 2, 0x20},            // overlong blank
      {"\xC1\xBF", 0, 2, 0x7F},            // overlong
      {"\xE0\x80\x80", 0, 3, 0},           // overlong
      {"\xF0\x8F\xBF\xBF", 0, 4, 0xFFFF},  // overlong
      {"\xED\xA0\x80", 0, 3, 0xD800},      // surrogate
      {"\xED\xBF\xBF", 0, 3, 0xDFFF},      // surrogate
      {"\xF4\x90\x80\x80", 0, 4, 0x110000},
      {"\xF7\xBF\xBF\xBF", 0, 4, 0x1FFFFF},
      {"\xF8\x88\x80\x80\x80", 0, 0, 0},
      {"\xFF", 0, 0, 0},
      {"\x80", 0, 0, 0},  // continuation byte alone
      {"\xC3", 0, 0, 0},  // cut short
      {"\xE4\xBD", 0, 0, 0},
      {"\xC3\x41", 0, 0, 0},  // not followed by a continuation byte
  };
  for (const auto& c : cases) {
    // Prints the row's bytes with each failing expectation, since the loop alone would not show
    // which row failed.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const auto strict = qm::decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(strict.len, c.strict_len);
    // A refused decode is checked only by its length of 0; its cp is not compared.
    if (strict.len != 0) {
      EXPECT_EQ(std::uint32_t{strict.cp}, std::uint32_t{c.cp});
    }
    const auto loose = qm::decode_utf8_at(c.bytes, 0, Utf8Check::loose);
    EXPECT_EQ(loose.len, c.loose_len);
    if (loose.len != 0) {
      EXPECT_EQ(std::uint32_t{loose.cp}, std::uint32_t{c.cp});
    }
    // A text is valid exactly when the strict decoder takes all of it as one sequence. For
    // example, "\xC3" has strict length 0 against size 1 and must be invalid, while "A" has 1
    // against 1 and is valid.
    EXPECT_EQ(qm::is_valid_utf8(c.bytes), c.strict_len == c.bytes.size());
  }
}

TEST(Utf8Decode, AtAPositionInsideText) {
  const std::string_view s = "a\xC3\xA9z";
  // In "a\xC3\xA9z", offset 1 starts the two-byte sequence for U+00E9. Offset 2 lands on its
  // continuation byte, which alone is refused. Cutting the view to two bytes leaves the lead byte
  // without its continuation.
  EXPECT_EQ(qm::decode_utf8_at(s, 1).len, 2u);
  EXPECT_EQ(std::uint32_t{qm::decode_utf8_at(s, 1).cp}, 0xE9u);
  EXPECT_EQ(qm::decode_utf8_at(s, 2).len, 0u);
  EXPECT_EQ(qm::decode_utf8_at(s.substr(0, 2), 1).len, 0u);
}

TEST(Utf8Valid, WholeTexts) {
  EXPECT_TRUE(qm::is_valid_utf8(""));
  EXPECT_TRUE(qm::is_valid_utf8("h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"));
  EXPECT_FALSE(qm::is_valid_utf8("ok\xC3"));
  // Encoded surrogates are refused even when they come in high-then-low order; code points above
  // U+FFFF must arrive as one four-byte sequence.
  EXPECT_FALSE(qm::is_valid_utf8("\xED\xA0\x80\xED\xB0\x80"));  // a surrogate pair as two sequences
  EXPECT_FALSE(
      qm::is_valid_utf8("a\xFE"
                        "b"));
}

TEST(Utf8Append, EncodesEachLengthAndReadsBack) {
  for (char32_t cp : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    // The leading "x" shows that append_utf8 appends to the string instead of replacing its
    // contents.
    std::string out = "x";
    qm::append_utf8(out, cp);
    // The expected size follows the UTF-8 bounds: below 0x80 one byte, below 0x800 two, below
    // 0x10000 three, otherwise four. So 0x7FF takes 2 bytes and 0x800 takes 3.
    ASSERT_EQ(out.size(), 1 + (cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4)) << std::hex << std::uint32_t{cp};
    const auto seq = qm::decode_utf8_at(out, 1);
    // Decoding from offset 1 must consume exactly the appended bytes and return the same code
    // point, at both ends of the range, U+0000 and U+10FFFF.
    EXPECT_EQ(seq.len, out.size() - 1);
    EXPECT_EQ(std::uint32_t{seq.cp}, std::uint32_t{cp});
  }
  std::string out;
  // On an empty string the result is the bare two-byte encoding.
  qm::append_utf8(out, 0xE9);
  EXPECT_EQ(out, "\xC3\xA9");
}

// Each ill-formed sequence is one U+FFFD: its longest start of a well-formed sequence, or one byte.
TEST(Utf8Lossy, IllFormedSequencesBecomeReplacementCharacters) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  // "\xE4\xBD" is the start of a valid three-byte sequence, so it becomes one U+FFFD even when
  // followed by "x". "\xC0\xAF", the surrogate bytes and "\xF4\x90..." start no valid sequence, so
  // each byte becomes its own U+FFFD. An embedded NUL passes through, which needs the explicit
  // length of 4.
  const Row rows[] = {
      {"", ""},
      {"plain h\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x98\x80", "plain h\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x98\x80"},
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xE4\xBD", "\xEF\xBF\xBD"},  // cut short: one
      {"\xE4\xBD"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: no start of a sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {std::string_view("n\0ul", 4), std::string_view("n\0ul", 4)},
  };
  for (const auto& r : rows) {
    const std::string got = qm::lossy_utf8(r.in);
    EXPECT_EQ(got, r.out) << ::testing::PrintToString(std::string(r.in));
    // Whatever the input, the output must itself pass the strict check.
    EXPECT_TRUE(qm::is_valid_utf8(got));
  }
}

}  // namespace
