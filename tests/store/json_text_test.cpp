/*
 * Checks the store's JSON text layer. It covers how format_f64 writes doubles, how append_string
 * quotes a string, how Writer lays out nested values in pretty and compact form, and how
 * parse_text with a Reader reads numbers back. The writer tests compare exact strings, so any
 * change to spacing, number form or escaping shows up here. The reader tests first feed
 * format_f64's own output through read_f64 and compare the value and the sign of zero. They then
 * try numbers far outside the double range, both as a known field and inside an unknown key that
 * the reader skips.
 */
#include "store/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using qm::store::json::format_f64;

// The cases pin the number form. Whole values keep a ".0" suffix. Plain digits are used up to
// 1234567890123456.0, and exponent form starts at 1e16. Small values stay plain at 1e-5 and switch
// at 1e-6. The exponent has no "+" and no ".0" on a whole mantissa, as in "1e21". Digits are the
// shortest that read back, as in 0.1 and 0.30000000000000004. NaN and both infinities have no JSON
// form and become null.
TEST(JsonWrittenForm, FloatsShortestWithFractionOrExponent) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {4.0, "4.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.0, "-3.0"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {1e-7, "1e-7"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.25e-6, "1.25e-6"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {12.34, "12.34"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  // Streaming c.text names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(JsonWrittenForm, StringEscapesOnlyWhereRequired) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The NUL case needs the explicit length of 1, since a string built from a C literal would stop
  // at the NUL and be empty.
  const Case cases[] = {
      {"a\tb", R"("a\tb")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x0b", R"("\u000b")"},
      {"a/b", R"("a/b")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\x7f", "\"\x7f\""},
      {"\"q\" \\", R"("\"q\" \\")"},
      {"\xe4\xb8\xad\xf0\x9f\x8e\xa4", "\"\xe4\xb8\xad\xf0\x9f\x8e\xa4\""},
      // Bytes that are not UTF-8 are written as U+FFFD, so that the file reads back.
      {"a\xff\xc3", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    // append_string appends to out, and out starts empty, so out holds exactly the quoted form.
    qm::store::json::append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The lambda emits the same calls for both layouts. Pretty output indents two spaces per level,
// puts a space after each colon, keeps an empty array as "[]" on one line and has no final
// newline. Compact output has no whitespace at all. The case also shows u64 writing the full
// 2^64-1 and f64(4) writing "4.0".
TEST(JsonWrittenForm, PrettyAndCompactLayout) {
  auto build = [](bool pretty) {
    qm::store::json::Writer w(pretty);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.begin_object();
    w.key("x");
    w.u64(18446744073709551615ull);
    w.key("y");
    w.f64(4);
    w.end_object();
    w.end_array();
    w.key("e");
    w.begin_array();
    w.end_array();
    w.key("b");
    w.boolean(true);
    w.end_object();
    return w.take();
  };
  EXPECT_EQ(build(true),
            "{\n  \"a\": [\n    {\n      \"x\": 18446744073709551615,\n      \"y\": 4.0\n    }\n  ],\n"
            "  \"e\": [],\n  \"b\": true\n}");
  EXPECT_EQ(build(false), R"({"a":[{"x":18446744073709551615,"y":4.0}],"e":[],"b":true})");
}

// The list covers the smallest subnormal, the largest finite double, the smallest normal double
// and negative zero.
TEST(JsonReader, FloatsReadBackExactly) {
  const double values[] = {4.0,        0.1, 1e21, 1e-7, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,
                           123456.789, -0.0};
  for (double v : values) {
    // parse_text<double> hands the callback a Reader and the value to fill, and returns a result
    // that is either the value or an error.
    auto r = qm::store::json::parse_text<double>(format_f64(v),
                                                 [](qm::store::json::Reader& rd, double& d) { rd.read_f64(d); });
    ASSERT_TRUE(r.ok()) << format_f64(v);
    EXPECT_EQ(*r, v);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so only signbit shows that the sign survived.
    EXPECT_EQ(std::signbit(*r), std::signbit(v));
  }
}

// The cases show that range is judged from the digits and the exponent together, not from the
// exponent alone. "1" with 400 zeros and e-3 is about 1e397 and fails. "0.", 400 zeros and "1" is
// about 1e-401 and reads as a zero that keeps its sign. 1 with 400 zeros times 1e-400 is exactly
// 1.0. An exponent too long for any integer still classifies: positive fails, negative gives 0,
// and a zero mantissa gives 0. 2e-324 is below half the smallest subnormal and so rounds to 0.
TEST(JsonReader, NumbersBeyondTheDoubleRangeAreSortedByTheirSize) {
  const std::string z400(400, '0');
  struct Case {
    std::string number;
    std::optional<double> value;  // none: "number out of range"
  } cases[] = {
      {"1" + z400 + "e-3", std::nullopt},  // about 1e397, however negative its exponent
      {"-1" + z400 + "e-3", std::nullopt},
      {"0." + z400 + "1", 0.0},  // about 1e-401 without any exponent
      {"-0." + z400 + "1", -0.0},
      {"1" + z400 + "e-400", 1.0},
      {"0." + z400 + "1e400", 0.1},
      {"1e400", std::nullopt},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2e-324", 0.0},
      {"1.7976931348623159e308", std::nullopt},
      {"1e99999999999999999999999999", std::nullopt},
      {"1e-99999999999999999999999999", 0.0},
      {"0.000e99999999999999999999999999", 0.0},
  };
  using qm::store::json::Reader;
  for (const auto& c : cases) {
    // As a record's field and as the value of a key the record does not have.
    const std::string text = R"({"unknown":[)" + c.number + R"(],"d":)" + c.number + "}";
    auto r = qm::store::json::parse_text<double>(text, [](Reader& rd, double& d) {
      // The record's one field, d, is read with read_f64, while read_struct skips the unknown key
      // on its own.
      const qm::store::json::Field fields[] = {{"d", true, [&d](Reader& x) { x.read_f64(d); }}};
      rd.read_struct("R", fields);
    });
    // The label keeps only the first 8 bytes and the length, so a 400-digit number does not flood
    // the failure message.
    const std::string row = c.number.substr(0, 8) + "… (" + std::to_string(c.number.size()) + " bytes)";
    if (!c.value) {
      const std::string column = std::to_string(12 + c.number.size());
      // Comparing "read" instead of calling error() on a success makes a wrongly accepted number
      // show up as a plain mismatch.
      EXPECT_EQ(r.ok() ? "read" : r.error().text(), "number out of range at line 1 column " + column) << row;
    } else if (!r.ok()) {
      ADD_FAILURE() << row << ": " << r.error().text();
    } else {
      EXPECT_EQ(*r, *c.value) << row;
      EXPECT_EQ(std::signbit(*r), std::signbit(*c.value)) << row;
    }
  }
}
