/*
 * Holds the process-wide SingleInstance in a ProcessSlot; its fallback, NoSingleInstance, fails
 * every claim. It also checks instance names and tells a missing session bus apart by the error
 * text's prefix.
 */
#include "platform/single_instance.h"

#include <string_view>

#include "platform/slot.h"

namespace qm::platform {
namespace {

class NoSingleInstance final : public SingleInstance {
 public:
  Result<InstanceClaim> claim(const std::string&, std::function<void()>) override {
    return Error("No session to look for a running instance in");
  }
};

using Slot = ProcessSlot<SingleInstance, NoSingleInstance>;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// A name needs 1 to 255 characters and at least two dot-separated elements. Each element is
// non-empty, does not start with a digit, and has only ASCII letters, digits, '_' and '-'.
// "ab.cd_1" passes; "app", "a..b" and "x.1y" are refused.
Status check_instance_name(std::string_view name) {
  auto refuse = [&] { return Error("Not a name for the running instance: \"" + std::string(name) + "\""); };
  if (name.empty() || name.size() > 255) return refuse();
  std::size_t elements = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    const auto element = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (element.empty() || (element.front() >= '0' && element.front() <= '9')) return refuse();
    for (char c : element)
      if (!is_name_char(c)) return refuse();
    ++elements;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (elements < 2) return refuse();
  return {};
}

// Recognised only by the error text starting with kNoSessionBus.
bool no_session_bus(const Error& claim_error) {
  return std::string_view(claim_error.text()).starts_with(kNoSessionBus);
}

std::shared_ptr<SingleInstance> single_instance() {
  return Slot::get();
}
void set_single_instance(std::shared_ptr<SingleInstance> s) {
  Slot::set(std::move(s));
}

}  // namespace qm::platform
