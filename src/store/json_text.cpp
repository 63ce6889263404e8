/*
 * Writes and reads the JSON text of the store files. Writer appends to out_ and keeps a stack of
 * open containers, so each value knows whether it needs a comma and how deep to indent, and a
 * pending key suppresses both for the value after it. Reader is a recursive-descent parser over s_
 * that advances pos_ and throws ParseError on the first problem, with a message giving line and
 * column; enter and leave bound the nesting depth. Callers describe records as Field lists, which
 * read_struct matches by key in an object or by position in an array.
 */
#include "store/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.h"

namespace qm::store::json {

std::string format_f64(double v) {
  // Non-finite values have no JSON form and become null; zero keeps its sign, so -0.0 is written
  // as "-0.0".
  if (!std::isfinite(v)) return "null";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // sci is "d[.ddd]e(+|-)xx": the digits and the exponent of the first digit.
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // A '+' sign is skipped before the exponent is read; a '-' is left for from_chars.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;  // value = digits * 10^k
  // Four layouts by magnitude. 100 gives digits "1", kk 3, k 2, so "100.0"; 1234.5 gives "12345",
  // kk 4, k -1, so "1234.5"; 0.001 gives kk -2, so "0.001"; 1e20 (kk 21) and 1e-7 (kk -6) fall to
  // the last branch as "1e20" and "1e-7".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // -kk zeros follow the point: kk -2 puts two zeros before the digits.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // The exponent is written with no '+' and no padding.
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Bytes are taken one UTF-8 sequence at a time as measured by decode_utf8_at; multibyte
    // sequences are copied unchanged, so only ASCII is ever escaped.
    const std::size_t n = decode_utf8_at(s, i).len;
    if (n == 0) {
      // Texts are written as valid UTF-8 whatever they hold (a file that is not UTF-8 would not
      // read back): every byte that starts no valid sequence becomes U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const char ch = s[i++];
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
      }
    }
  }
  out += '"';
}

// ---- Writer ----

void Writer::newline_indent() {
  out_ += '\n';
  // Two spaces per open container.
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  // A value right after a key belongs to that key: no comma and no newline, and the pending flag
  // is spent.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value needs no separator.
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.has_value) out_ += ',';
  if (pretty_) newline_indent();
  l.has_value = true;
}

void Writer::open(char c) {
  before_value();
  out_ += c;
  stack_.push_back({false});
}

void Writer::close(char c) {
  // Popping first puts the closing bracket at the parent's indent; an empty container stays on one
  // line as "[]" or "{}".
  bool had = stack_.back().has_value;
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += c;
}

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}
void Writer::opt_string(const std::optional<std::string>& s) {
  if (s)
    string(*s);
  else
    null();
}
void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::f64(double v) {
  before_value();
  out_ += format_f64(v);
}

// ---- Reader ----

namespace {

bool is_ws(int c) {
  // Only the four whitespace characters JSON allows; a form feed between tokens is not skipped.
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// A text as a debugging view shows it, between quotation marks.
std::string debug_str(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));  // C1 controls
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

void Reader::fail_at(std::size_t index, std::string_view msg) const {
  std::string_view before = s_.substr(0, index);
  auto nl = before.rfind('\n');
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1 + static_cast<std::size_t>(
                             std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
  throw ParseError(fmt::format("{} at line {} column {}", msg, line, index - start));
}

int Reader::peek_ws() {
  while (pos_ < s_.size() && is_ws(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  return peek();
}

int Reader::peek_value() {
  int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a value");
  return c;
}

void Reader::enter() {
  // The depth budget counts down once per nested container; reaching zero fails before the
  // container is entered.
  if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
}

void Reader::parse_ident(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= s_.size()) fail("EOF while parsing a value");
    char c = s_[pos_++];
    if (c != expected) fail("expected ident");
  }
}

void Reader::parse_str(std::string& out) {
  out.clear();
  auto hex4 = [&]() -> unsigned {
    // Four bytes must remain; when fewer do, pos_ moves to the end before failing.
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      fail("EOF while parsing a string");
    }
    unsigned n = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        fail("invalid escape");
      n = n * 16 + d;
    }
    return n;
  };

  for (;;) {
    if (pos_ >= s_.size()) fail("EOF while parsing a string");
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    // Raw control characters are not allowed inside strings; the byte is consumed before the
    // failure.
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      // Other bytes, including those of multibyte sequences, are copied as they are.
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= s_.size()) fail("EOF while parsing a string");
    char e = s_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned n = hex4();
        if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
          if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
            if (pos_ < s_.size()) ++pos_;
            fail("unexpected end of hex escape");
          }
          pos_ += 2;
          unsigned n2 = hex4();
          if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
          n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
        }
        append_utf8(out, n);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

namespace {
// Exponent digits stop accumulating once the value reaches 2^40, far past any double exponent, so
// a long run of digits cannot overflow exp.
constexpr std::int64_t kExpCap = std::int64_t{1} << 40;
}  // namespace

Reader::Number Reader::parse_number(bool positive) {
  // For a negative number the caller has already eaten '-', so start steps back one to include the
  // sign in the text handed to from_chars.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= s_.size()) fail("EOF while parsing a value");
  char c = s_[pos_++];
  std::uint64_t sig = 0;
  bool overflow = false;
  // Where the leading significant digit stands: the value lies in [10^lead, 10^(lead+1)) before
  // the exponent is applied. Only needed to tell an underflow from an overflow.
  std::int64_t lead = 0;
  bool zero = c == '0';
  auto digit = [&](int p) { return p >= '0' && p <= '9'; };
  if (c == '0') {
    // A leading zero may not be followed by another digit, so "01" is rejected.
    if (digit(peek())) fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (digit(peek())) {
      auto d = static_cast<std::uint64_t>(s_[pos_++] - '0');
      // An integer part past UINT64_MAX sets overflow, and the number is then read as a double.
      if (sig > (UINT64_MAX - d) / 10) overflow = true;
      sig = sig * 10 + d;
      ++lead;
    }
  } else {
    fail("invalid number");
  }
  bool is_float = overflow;
  if (peek() == '.') {
    eat();
    if (!digit(peek())) {
      if (peek() == -1) fail_peek("EOF while parsing a value");
      fail_peek("invalid number");
    }
    // With a zero integer part, lead becomes minus the position of the first nonzero fraction
    // digit: "0.00012" sets lead to -4, as the value lies in [10^-4, 10^-3).
    for (std::int64_t i = 1; digit(peek()); ++i) {
      if (zero && s_[pos_] != '0') {
        zero = false;
        lead = -i;
      }
      eat();
    }
    is_float = true;
  }
  std::int64_t exp = 0;  // saturates: only its sign and rough size matter past the double range
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool neg_exp = false;
    if (peek() == '+' || peek() == '-') neg_exp = s_[pos_++] == '-';
    if (pos_ >= s_.size()) fail("EOF while parsing a value");
    if (!digit(peek())) {
      eat();
      fail("invalid number");
    }
    while (digit(peek())) {
      if (exp < kExpCap) exp = exp * 10 + (s_[pos_] - '0');
      eat();
    }
    if (neg_exp) exp = -exp;
    is_float = true;
  }
  Number n{};
  // A non-negative integer stays U64. A negative one is I64 when its magnitude is 1 through 2^63,
  // negated in unsigned arithmetic so that -9223372036854775808 is reached; "-0" and larger
  // negatives fall through to a double.
  if (!is_float) {
    if (positive) {
      n.kind = NumKind::U64;
      n.u = sig;
      return n;
    }
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      n.kind = NumKind::I64;
      n.i = static_cast<std::int64_t>(0 - sig);
      return n;
    }
  }
  n.kind = NumKind::F64;
  std::string_view text = s_.substr(start, pos_ - start);
  auto r = std::from_chars(text.data(), text.data() + text.size(), n.f, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Decided by the value's size, not by the exponent's sign (400 digits and "e-3" are still
    // huge, "0.000…1" with no exponent is tiny): a value too small for a double becomes zero, one
    // too large does not fit.
    if (!zero && lead + exp >= 0) fail("number out of range");
    // Reached only for underflow or an all-zero significand: "1e-400" gives lead + exp = -400 and
    // becomes 0.0, while "1e400" gives 400 and has already failed; the zero keeps the sign of the
    // text.
    n.f = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || !std::isfinite(n.f)) {
    // Any other from_chars failure, or an infinite result, is rejected.
    fail("number out of range");
  }
  return n;
}

std::string Reader::number_text(const Number& n) {
  // The wording used in type and value errors: 5 is "integer `5`" and 1.5 is "floating point
  // `1.5`".
  if (n.kind == NumKind::U64) return fmt::format("integer `{}`", n.u);
  if (n.kind == NumKind::I64) return fmt::format("integer `{}`", n.i);
  return fmt::format("floating point `{}`", format_f64(n.f));
}

void Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  // The offending value is parsed to name it in the message, as in "invalid type: string \"x\",
  // expected a boolean"; containers are named only by kind and are not read.
  int c = peek();
  switch (c) {
    case 'n':
      parse_ident("null");
      found = "null";
      break;
    case 't':
      parse_ident("true");
      found = "boolean `true`";
      break;
    case 'f':
      parse_ident("false");
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      parse_str(s);
      found = "string " + debug_str(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        bool positive = c != '-';
        if (!positive) eat();
        found = number_text(parse_number(positive));
      } else {
        fail_peek("expected value");
      }
  }
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

void Reader::read_string(std::string& out) {
  if (peek_value() != '"') fail_invalid_type("a string");
  eat();
  parse_str(out);
}

void Reader::read_opt_string(std::optional<std::string>& out) {
  if (peek_value() == 'n') {
    parse_ident("null");
    out.reset();
    return;
  }
  std::string s;
  read_string(s);
  out = std::move(s);
}

void Reader::read_bool(bool& out) {
  int c = peek_value();
  if (c == 't') {
    parse_ident("true");
    out = true;
  } else if (c == 'f') {
    parse_ident("false");
    out = false;
  } else {
    fail_invalid_type("a boolean");
  }
}

Reader::Number Reader::read_number(std::string_view expected) {
  int c = peek_value();
  if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type(expected);
  if (c == '-') eat();
  return parse_number(c != '-');
}

std::uint64_t Reader::read_unsigned(std::string_view expected, std::uint64_t max) {
  Number n = read_number(expected);
  // Negative or too-large integers give "invalid value", and doubles, including integers too long
  // for u64, give "invalid type": 4294967296 read as u32 fails with "invalid value: integer
  // `4294967296`, expected u32".
  if (n.kind == NumKind::U64 && n.u <= max) return n.u;
  fail(fmt::format("invalid {}: {}, expected {}", n.kind == NumKind::F64 ? "type" : "value", number_text(n), expected));
}

void Reader::read_u32(std::uint32_t& out) {
  // read_unsigned has already bounded the value by UINT32_MAX, so the cast keeps it intact.
  out = static_cast<std::uint32_t>(read_unsigned("u32", UINT32_MAX));
}

void Reader::read_u64(std::uint64_t& out) {
  out = read_unsigned("u64", UINT64_MAX);
}

void Reader::read_f64(double& out) {
  Number n = read_number("f64");
  // Integers are widened to double; above 2^53 the value may round.
  if (n.kind == NumKind::U64)
    out = static_cast<double>(n.u);
  else if (n.kind == NumKind::I64)
    out = static_cast<double>(n.i);
  else
    out = n.f;
}

bool Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == -1) fail_peek("EOF while parsing a list");
  // After the first element each further one needs a comma, and "[1,]" fails as a trailing comma.
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `]`");
    eat();
    c = peek_ws();
    if (c == ']') fail_peek("trailing comma");
    if (c == -1) fail_peek("EOF while parsing a value");
  }
  first = false;
  return true;
}

bool Reader::next_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == -1) fail_peek("EOF while parsing an object");
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `}`");
    eat();
    c = peek_ws();
    if (c == '}') fail_peek("trailing comma");
  }
  first = false;
  if (c == -1) fail_peek("EOF while parsing a value");
  // Keys must be strings.
  if (c != '"') fail_peek("key must be a string");
  eat();
  parse_str(key);
  return true;
}

void Reader::eat_colon() {
  int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing an object");
  if (c != ':') fail_peek("expected `:`");
  eat();
}

void Reader::read_list(const std::function<void(Reader&)>& element) {
  if (peek_value() != '[') fail_invalid_type("a sequence");
  enter();
  eat();
  bool first = true;
  while (next_element(first)) element(*this);
  // next_element returned false on ']', which is consumed here.
  eat();
  leave();
}

void Reader::read_string_list(std::vector<std::string>& out) {
  out.clear();
  read_list([&](Reader& r) {
    std::string s;
    r.read_string(s);
    out.push_back(std::move(s));
  });
}

void Reader::ignore_value() {
  // Skips one value of any kind, still checking its syntax and nesting depth; read_struct uses it
  // for unknown keys.
  int c = peek_value();
  switch (c) {
    case 'n':
      parse_ident("null");
      return;
    case 't':
      parse_ident("true");
      return;
    case 'f':
      parse_ident("false");
      return;
    case '"': {
      eat();
      std::string s;
      parse_str(s);
      return;
    }
    case '[':
      read_list([](Reader& r) { r.ignore_value(); });
      return;
    case '{': {
      enter();
      eat();
      bool first = true;
      std::string key;
      while (next_key(first, key)) {
        eat_colon();
        ignore_value();
      }
      eat();
      leave();
      return;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (c == '-') eat();
        parse_number(c != '-');
        return;
      }
      fail_peek("expected value");
  }
}

void Reader::read_struct(std::string_view name, std::span<const Field> fields) {
  int c = peek_value();
  if (c == '{') {
    enter();
    eat();
    // Marks which fields appeared, to catch duplicate and missing required ones.
    std::vector<bool> seen(fields.size(), false);
    // Errors of the record itself are placed after the closing brace, as the reader ends the map first.
    auto record_error = [&](const std::string& msg) {
      if (peek_ws() == '}') eat();
      fail(msg);
    };
    bool first = true;
    std::string key;
    while (next_key(first, key)) {
      std::size_t idx = fields.size();
      // Linear search by key; a key matching no field has its value skipped.
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key) idx = i;
      // A repeated known key fails before its value is read; repeated unknown keys are allowed.
      if (idx < fields.size() && seen[idx]) record_error(fmt::format("duplicate field `{}`", key));
      eat_colon();
      if (idx < fields.size()) {
        fields[idx].decode(*this);
        seen[idx] = true;
      } else {
        ignore_value();
      }
    }
    // Missing required fields are checked only after all keys are read, so optional fields keep
    // whatever default the caller set.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required) record_error(fmt::format("missing field `{}`", fields[i].key));
    eat();
    leave();
    return;
  }
  if (c == '[') {
    enter();
    eat();
    const std::size_t n = fields.size();
    bool first = true;
    bool ended = false;
    // Array form: elements fill the fields in order. A short array is accepted only while the
    // remaining fields are optional; two elements for four required fields gives "invalid length
    // 2, expected struct HistoryEntry with 4 elements".
    for (std::size_t i = 0; i < n; ++i) {
      if (!ended) {
        if (next_element(first)) {
          fields[i].decode(*this);
          continue;
        }
        ended = true;
      }
      if (fields[i].required) {
        if (peek_ws() == ']') eat();
        fail(fmt::format("invalid length {}, expected struct {} with {} element{}", i, name, n, n == 1 ? "" : "s"));
      }
    }
    // Elements beyond the last field are not skipped; they fail as trailing characters.
    c = peek_ws();
    if (c == ']') {
      eat();
    } else if (c == ',') {
      eat();
      if (peek_ws() == ']') fail_peek("trailing comma");
      fail_peek("trailing characters");
    } else if (c == -1) {
      fail_peek("EOF while parsing a list");
    } else {
      fail_peek("trailing characters");
    }
    leave();
    return;
  }
  // Neither an object nor an array: the message names the struct, as in "expected struct
  // HistoryEntry".
  fail_invalid_type(fmt::format("struct {}", name));
}

void Reader::finish() {
  // Only whitespace may follow the top-level value.
  if (peek_ws() != -1) fail_peek("trailing characters");
}

}  // namespace qm::store::json
