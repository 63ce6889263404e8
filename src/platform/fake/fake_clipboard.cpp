/*
 * Models the clipboard as optional text plus an "other" flag, with failure switches and logs of
 * writes and clears with their times, all under one mutex. A write resets the fetched mark. fetch,
 * standing for another program pasting, sets that mark and wakes wait_fetched through the
 * condition variable, unless the clipboard is taken over. take_over, set_text and set_other mark
 * it taken, so a waiter that times out then learns taken_over instead of not_fetched.
 */
#include "platform/fake/fake_clipboard.h"

namespace qm::platform::fake {

ClipboardRead FakeClipboard::read_text() {
  std::lock_guard lock(mu_);
  if (fail_read_) return {ClipboardRead::Kind::failed, {}, "clipboard owner did not answer"};
  if (text_) return {ClipboardRead::Kind::text, *text_, {}};
  return {ClipboardRead::Kind::no_text, {}, other_ ? "no text target" : "clipboard is empty"};
}

Status FakeClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mu_);
  // fail_write_at_ counts down on every write attempt, failed or not. Set to 2, the writes see 2,
  // 1 and 0, so the third fails, and the count then drops to -1 and stays off.
  bool fail = fail_write_ || fail_write_at_ == 0;
  if (fail_write_at_ >= 0) --fail_write_at_;
  if (fail) return Error("clipboard write refused");
  text_ = std::string(text);
  other_ = false;
  // A clipboard manager set with take_over(true) grabs the clipboard again right after this write.
  taken_ = take_after_writes_;
  // A fetch from before this write must not count for the new text.
  fetched_.reset();
  writes_.emplace_back(text);
  write_times_.push_back(std::chrono::steady_clock::now());
  return {};
}

Status FakeClipboard::clear() {
  std::lock_guard lock(mu_);
  if (fail_clear_) return Error("clipboard clear refused");
  text_.reset();
  other_ = false;
  taken_ = false;
  ++clears_;
  clear_times_.push_back(std::chrono::steady_clock::now());
  return {};
}

Fetch FakeClipboard::wait_fetched(std::chrono::steady_clock::time_point since,
                                  std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Only a fetch at or after since ends the wait early; on timeout the taken flag picks the
  // answer.
  if (cv_.wait_until(lock, deadline, [&] { return fetched_ && *fetched_ >= since; })) return Fetch::fetched;
  return taken_ ? Fetch::taken_over : Fetch::not_fetched;
}

void FakeClipboard::set_text(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
  other_ = false;
  taken_ = true;
}
void FakeClipboard::set_other() {
  std::lock_guard lock(mu_);
  text_.reset();
  other_ = true;
  taken_ = true;
}
std::optional<std::string> FakeClipboard::text() {
  std::lock_guard lock(mu_);
  return text_;
}
bool FakeClipboard::holds_other() {
  std::lock_guard lock(mu_);
  return other_;
}
std::optional<std::string> FakeClipboard::fetch() {
  std::lock_guard lock(mu_);
  // Once the clipboard is taken over, the paste is served by the other program, so our write is
  // not marked fetched, though the text is still returned.
  if (!taken_) {
    fetched_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
  return text_;
}
void FakeClipboard::take_over(bool after_each_write) {
  std::lock_guard lock(mu_);
  taken_ = true;
  take_after_writes_ = after_each_write;
}
void FakeClipboard::fail_read(bool fail) {
  std::lock_guard lock(mu_);
  fail_read_ = fail;
}
void FakeClipboard::fail_write(bool fail) {
  std::lock_guard lock(mu_);
  fail_write_ = fail;
}
void FakeClipboard::fail_write_at(int n) {
  std::lock_guard lock(mu_);
  fail_write_at_ = n;
}
void FakeClipboard::fail_clear(bool fail) {
  std::lock_guard lock(mu_);
  fail_clear_ = fail;
}
std::vector<std::string> FakeClipboard::writes() {
  std::lock_guard lock(mu_);
  return writes_;
}
int FakeClipboard::clears() {
  std::lock_guard lock(mu_);
  return clears_;
}
std::vector<std::chrono::steady_clock::time_point> FakeClipboard::write_times() {
  std::lock_guard lock(mu_);
  return write_times_;
}
std::vector<std::chrono::steady_clock::time_point> FakeClipboard::clear_times() {
  std::lock_guard lock(mu_);
  return clear_times_;
}

}  // namespace qm::platform::fake
