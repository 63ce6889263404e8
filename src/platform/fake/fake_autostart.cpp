/*
 * Holds a start-at-login entry in memory behind one mutex. enable and disable change it and count
 * each change; while fail_writes has set a reason, they return an error and leave the entry and
 * the count as they were.
 */
#include "platform/fake/fake_autostart.h"

namespace qm::platform::fake {

Status FakeAutostart::enable() {
  std::lock_guard lock(mu_);
  if (!fail_.empty()) return Error("Could not write the start-at-login entry: " + fail_);
  entry_ = Entry::ours;
  ++writes_;
  return {};
}

Status FakeAutostart::disable() {
  std::lock_guard lock(mu_);
  // With no entry at all, disable succeeds even while writes fail, and counts no write.
  if (entry_ == Entry::none) return {};
  if (!fail_.empty()) return Error("Could not remove the start-at-login entry: " + fail_);
  entry_ = Entry::none;
  ++writes_;
  return {};
}

Result<bool> FakeAutostart::is_enabled() {
  std::lock_guard lock(mu_);
  // A hidden or foreign entry reports false here, though has_entry reports true for it.
  return entry_ == Entry::ours;
}

void FakeAutostart::fail_writes(std::string reason) {
  std::lock_guard lock(mu_);
  fail_ = std::move(reason);
}
void FakeAutostart::hide_entry() {
  std::lock_guard lock(mu_);
  entry_ = Entry::hidden;
}
void FakeAutostart::put_foreign_entry() {
  std::lock_guard lock(mu_);
  entry_ = Entry::foreign;
}
bool FakeAutostart::has_entry() {
  std::lock_guard lock(mu_);
  return entry_ != Entry::none;
}
int FakeAutostart::writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

}  // namespace qm::platform::fake
