/*
 * Fakes a restart that runs registered hooks, counts attempts and successes, and on success
 * records the argv given at construction as the started image. Hooks and reasons are copied under
 * the mutex and run after it is released, so a hook may call this object's other methods.
 */
#include "platform/fake/fake_process.h"

namespace qm::platform::fake {

void FakeProcess::on_restart(std::function<void()> before, std::function<void()> if_failed) {
  std::lock_guard lock(mu_);
  hooks_.emplace_back(std::move(before), std::move(if_failed));
}

Status FakeProcess::restart() {
  std::vector<std::pair<std::function<void()>, std::function<void()>>> hooks;
  std::string refuse, fail;
  {
    std::lock_guard lock(mu_);
    ++attempts_;
    hooks = hooks_;
    refuse = refuse_;
    fail = fail_exec_;
  }
  if (!refuse.empty()) return Error("Could not restart: " + refuse);
  for (auto& [before, _] : hooks)
    if (before) before();
  if (!fail.empty()) {
    // After a failed replacement the if_failed hooks run in reverse order of registration, last
    // registered first.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
      if (it->second) it->second();
    return Error("Could not restart: " + fail);
  }
  std::lock_guard lock(mu_);
  ++restarts_;
  started_ = argv_;
  return {};
}

void FakeProcess::refuse(std::string reason) {
  std::lock_guard lock(mu_);
  refuse_ = std::move(reason);
}
void FakeProcess::fail_exec(std::string reason) {
  std::lock_guard lock(mu_);
  fail_exec_ = std::move(reason);
}
int FakeProcess::attempts() {
  std::lock_guard lock(mu_);
  return attempts_;
}
int FakeProcess::restarts() {
  std::lock_guard lock(mu_);
  return restarts_;
}
std::vector<std::string> FakeProcess::started_argv() {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace qm::platform::fake
