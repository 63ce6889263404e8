/*
 * Parses a policy into ordered directives, extends them per page with nonces and hashes, and
 * writes them back in the same order. apply_csp_pass changes the page and the policy together:
 * each placeholder becomes a fresh number from the nonce source, and a matching source goes into
 * the named directive.
 */
#include "context/csp.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace qm::context {
namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  // All-whitespace input trims to empty, which parse then skips.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Csp Csp::parse(std::string_view text) {
  Csp csp;
  // A directive named twice is merged: "a x; b y; a z" gives "a x z; b y".
  while (!text.empty()) {
    const auto semi = text.find(';');
    std::string_view part = trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    if (part.empty()) continue;
    std::vector<std::string> words;
    while (!part.empty()) {
      const auto sp = part.find_first_of(" \t");
      words.emplace_back(part.substr(0, sp));
      // Words split on space or tab; trimming the rest swallows runs of blanks, so no empty word
      // is kept.
      part = sp == std::string_view::npos ? std::string_view{} : trim(part.substr(sp));
    }
    std::string name = words.front();
    words.erase(words.begin());
    auto& list = csp.directive(name);
    list.insert(list.end(), words.begin(), words.end());
  }
  return csp;
}

std::string Csp::str() const {
  std::string out;
  for (const auto& [name, sources] : directives_) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

const std::vector<std::string>* Csp::sources(std::string_view directive) const {
  for (const auto& d : directives_)
    if (d.first == directive) return &d.second;
  return nullptr;
}

std::vector<std::string>& Csp::directive(std::string_view name) {
  for (auto& d : directives_)
    if (d.first == name) return d.second;
  // New directives go last, so str writes them in first-seen order.
  return directives_.emplace_back(std::string(name), std::vector<std::string>{}).second;
}

std::uint64_t random_nonce() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      std::random_device rd;  // no getrandom: the library's own system source
      // Two 32-bit draws fill the upper and lower halves.
      return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }
  }
  return v;
}

void apply_csp_pass(Csp& policy, std::string& page, std::string_view directive, std::string_view placeholder,
                    const std::vector<std::string>& hashes, const std::function<std::uint64_t()>& nonce) {
  std::vector<std::string> nonces;
  for (auto pos = page.find(placeholder); pos != std::string::npos; pos = page.find(placeholder, pos)) {
    std::string n = std::to_string(nonce());
    page.replace(pos, placeholder.size(), n);
    // Searching resumes after the inserted digits, which hold no placeholder, so each occurrence
    // is replaced once and gets its own nonce.
    pos += n.size();
    nonces.push_back(std::move(n));
  }
  if (nonces.empty() && hashes.empty()) return;
  auto& list = policy.directive(directive);
  // For two placeholders and one hash the list gains 'self' unless present, 'nonce-A', 'nonce-B',
  // then the hash.
  if (std::find(list.begin(), list.end(), "'self'") == list.end()) list.emplace_back("'self'");
  for (const auto& n : nonces) list.push_back("'nonce-" + n + "'");
  list.insert(list.end(), hashes.begin(), hashes.end());
}

}  // namespace qm::context
