/*
 * Decides whether an address is an http or https URL fit to hand to an opener, by parsing scheme,
 * authority, optional userinfo, bracketed or named host and port by hand, and supplies the
 * process-wide UrlOpener through a ProcessSlot whose fallback refuses every address.
 */
#include "platform/url_opener.h"

#include <string>

#include "platform/slot.h"

namespace qm::platform {
namespace {

class NoUrlOpener final : public UrlOpener {
 public:
  Status open(std::string_view) override { return Error("No way to open addresses on this system"); }
};

using Slot = ProcessSlot<UrlOpener, NoUrlOpener>;

bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// unreserved / sub-delims (RFC 3986), any byte of a UTF-8 sequence, or extra.
bool is_name_char(unsigned char c, std::string_view extra) {
  // Any byte from 0x80 up passes, so host names in UTF-8 are accepted without escaping.
  if (is_alpha(c) || is_digit(c) || c >= 0x80) return true;
  if (std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) return true;
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// A reg-name or userinfo: name characters and %XX escapes.
bool is_name(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The escape needs two more bytes: "%41" passes, while "%4" at the end (i + 2 equals the
      // size) or "%g1" is refused.
      if (i + 2 >= s.size() || !is_hex(static_cast<unsigned char>(s[i + 1])) ||
          !is_hex(static_cast<unsigned char>(s[i + 2])))
        return false;
      // Skips the two hex digits; the loop's ++i then moves past the escape.
      i += 2;
      continue;
    }
    if (!is_name_char(c, extra)) return false;
  }
  return true;
}

bool is_port(std::string_view s) {
  for (char c : s)
    if (!is_digit(static_cast<unsigned char>(c))) return false;
  return true;
}

// ASCII-only case folding of s, compared with a second argument that is already lower case.
bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_openable_web_url(std::string_view url) {
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // Space, control bytes and DEL anywhere refuse the address before any parsing.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = url.substr(0, colon);
  if (!equals_lower(scheme, "http") && !equals_lower(scheme, "https")) return false;
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // The authority ends at the first "/", "?" or "#", or at the end of the address.
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" splits off userinfo; since "@" is no name character, an earlier "@" makes the
  // userinfo fail, and ":" is allowed in it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!is_name(authority.substr(0, at), ":")) return false;
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    // close == 1 means an empty "[]".
    if (close == std::string_view::npos || close == 1) return false;
    // Inside brackets only hex digits, ":" and "." are allowed.
    for (char c : authority.substr(1, close - 1))
      if (!is_hex(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    const auto after = authority.substr(close + 1);
    // After "]" there is either nothing or ":" followed by a port.
    return after.empty() || (after.front() == ':' && is_port(after.substr(1)));
  }
  const auto port_at = authority.find(':');
  const auto host = authority.substr(0, port_at);
  if (host.empty() || !is_name(host, "")) return false;
  return port_at == std::string_view::npos || is_port(authority.substr(port_at + 1));
}

std::shared_ptr<UrlOpener> url_opener() {
  return Slot::get();
}
void set_url_opener(std::shared_ptr<UrlOpener> o) {
  Slot::set(std::move(o));
}

}  // namespace qm::platform
