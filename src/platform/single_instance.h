// Platform seam: one running program per session. The running one holds a unique name; a later
// start finds the name held and asks its holder to show itself instead of starting again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm::platform {

enum class InstanceClaim {
  first,    // this process holds the name now
  running,  // another process holds it and has answered the request to show itself
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Takes the name for this process, or asks its holder to show itself; once per facility. While
  // this process holds the name, each later start's request runs on_show on the main thread, from
  // the event loop (never inside claim). An error when neither can be done: no session, a name
  // that is not valid, a holder that does not answer. Dropping the facility gives the name up.
  virtual Result<InstanceClaim> claim(const std::string& name, std::function<void()> on_show) = 0;
};

// The start of a claim's error text when no session bus can be reached: a running instance cannot
// be asked to show itself then, nor can this one be found.
inline constexpr std::string_view kNoSessionBus = "No session bus";
bool no_session_bus(const Error& claim_error);

// A name a session can hold: at least two elements joined by ".", each of ASCII letters, digits,
// "_" and "-", none empty or starting with a digit; 255 bytes at most ("dev.quillmoran.app").
Status check_instance_name(std::string_view name);

// Process-wide instance. Until one is installed every claim fails.
std::shared_ptr<SingleInstance> single_instance();
void set_single_instance(std::shared_ptr<SingleInstance> s);

}  // namespace qm::platform
