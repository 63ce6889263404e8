// Content-Security-Policy texts: parsed into directives, extended per page, written back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::context {

class Csp {
 public:
  static Csp parse(std::string_view text);
  std::string str() const;

  const std::vector<std::string>* sources(std::string_view directive) const;
  std::vector<std::string>& directive(std::string_view name);  // added (empty) when missing
  std::size_t size() const { return directives_.size(); }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> directives_;
};

inline constexpr std::string_view kScriptNoncePlaceholder = "__QM_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QM_STYLE_NONCE__";

// An unsigned 64-bit number from the system's random source.
std::uint64_t random_nonce();

// Replaces each placeholder occurrence in the page by a fresh nonce and adds the directive sources:
// "'self'" when missing, one "'nonce-N'" per nonce, then the hashes; nothing is added when there is
// neither a nonce nor a hash.
void apply_csp_pass(Csp& policy, std::string& page, std::string_view directive, std::string_view placeholder,
                    const std::vector<std::string>& hashes, const std::function<std::uint64_t()>& nonce = random_nonce);

}  // namespace qm::context
