/*
 * Fakes opening an address: open() takes the scheme, checks it against a configurable set, and
 * records accepted addresses for take_opened(). One mutex guards the set, the failure reason and
 * the record.
 */
#include "platform/fake/fake_url_opener.h"

#include <utility>

namespace qm::platform::fake {

Status FakeUrlOpener::open(std::string_view url) {
  std::string scheme;
  if (auto colon = url.find(':'); colon != std::string_view::npos && colon > 0) {
    for (char c : url.substr(0, colon)) scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::lock_guard lock(mu_);
  // Checks run in this order, so a NUL byte or an unknown scheme is reported before any failure
  // set by fail().
  if (url.find('\0') != std::string_view::npos) return Error("Could not open the address: it holds a NUL character");
  if (scheme.empty() || !schemes_.count(scheme)) return Error("No application handles this address");
  if (!fail_.empty()) return Error("Could not open the address: " + fail_);
  opened_.emplace_back(url);
  return {};
}

void FakeUrlOpener::set_schemes(std::set<std::string> lower_case_schemes) {
  std::lock_guard lock(mu_);
  schemes_ = std::move(lower_case_schemes);
}
void FakeUrlOpener::fail(std::string reason) {
  std::lock_guard lock(mu_);
  fail_ = std::move(reason);
}
std::vector<std::string> FakeUrlOpener::take_opened() {
  std::lock_guard lock(mu_);
  return std::exchange(opened_, {});
}

}  // namespace qm::platform::fake
