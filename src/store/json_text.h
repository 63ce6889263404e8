// The JSON text of the store files: a writer for the pretty (file) and compact (pages) forms, and a
// strict reader that decodes typed records with exact positions, duplicate-key and missing-key
// detection, and the reader messages the files have always given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm::store::json {

// Shortest text that reads back to the same double, always with a fraction or an exponent
// (4.0, 0.5, 1e21, 1e-7); "null" for a value that is not finite.
std::string format_f64(double v);

// Appends s as a JSON string: only the quotation mark, the backslash and U+0000..U+001F escaped.
void append_string(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view s);
  void opt_string(const std::optional<std::string>& s);
  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void f64(double v);

  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void before_value();
  void newline_indent();

  bool pretty_;
  std::string out_;
  struct Level {
    bool has_value;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// A read failure: the message with " at line L column C" already appended.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Reader;

// One field of a record: its key, whether a missing key fails the read, and how its value is
// decoded (the reader stands before the value).
struct Field {
  std::string_view key;
  bool required;
  std::function<void(Reader&)> decode;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Decodes one record in object form, or in array form with the values in field order.
  // `name` is the record's name as errors show it ("AppSettings").
  void read_struct(std::string_view name, std::span<const Field> fields);

  void read_string(std::string& out);
  void read_opt_string(std::optional<std::string>& out);
  void read_bool(bool& out);
  void read_u32(std::uint32_t& out);
  void read_u64(std::uint64_t& out);
  void read_f64(double& out);
  void read_string_list(std::vector<std::string>& out);
  // Decodes a JSON array, calling element() with the reader before each element.
  void read_list(const std::function<void(Reader&)>& element);

  // After the top-level value: only whitespace may follow.
  void finish();

 private:
  enum class NumKind { U64, I64, F64 };
  struct Number {
    NumKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };

  [[noreturn]] void fail_at(std::size_t index, std::string_view msg) const;
  [[noreturn]] void fail(std::string_view msg) const { fail_at(pos_, msg); }
  [[noreturn]] void fail_peek(std::string_view msg) const { fail_at(std::min(s_.size(), pos_ + 1), msg); }
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  int peek_ws();     // skips whitespace; the next byte or -1 at the end
  int peek_value();  // skips whitespace; the next byte, failing at the end
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  void eat() { ++pos_; }
  void parse_ident(std::string_view word);        // the whole word, from its first letter
  void parse_str(std::string& out);               // the opening quote already eaten
  Number parse_number(bool positive);             // sign eaten
  Number read_number(std::string_view expected);  // a number, else the invalid-type failure
  std::uint64_t read_unsigned(std::string_view expected, std::uint64_t max);
  static std::string number_text(const Number& n);  // as messages show it: "integer `7`"
  // Steps to the next element of a list (after its `[`); false at the `]`, not eaten.
  bool next_element(bool& first);
  // Steps to the next key of an object (after its `{`) and reads it; false at the `}`, not eaten.
  bool next_key(bool& first, std::string& key);
  void eat_colon();
  void ignore_value();
  void enter();
  void leave() { ++depth_left_; }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
};

// Parses a whole text with decode() and checks that nothing but whitespace follows.
template <class T>
Result<T> parse_text(std::string_view text, const std::function<void(Reader&, T&)>& decode) {
  T value{};
  try {
    Reader r(text);
    decode(r, value);
    r.finish();
  } catch (const ParseError& e) {
    return Error(e.what());
  }
  return value;
}

}  // namespace qm::store::json
