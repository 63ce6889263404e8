/*
 * Records the events and window operations of an AppHandle for tests, under one mutex. Each emit
 * appends to events_ and wakes cv_, which wait_for blocks on; window calls check windows_ and keep
 * visible_. Test switches make emits or shows fail.
 */
#include "platform/fake/fake_app_handle.h"

#include "common/names.h"

namespace qm::platform::fake {

// The main window exists from the start, so emits and shows to it succeed without add_window.
FakeAppHandle::FakeAppHandle() {
  windows_.insert(names::kMainWindow);
}

Status FakeAppHandle::emit_all(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  if (fail_emits_) return Error("event loop is gone");
  events_.push_back({"", std::string(event), payload});
  cv_.notify_all();
  return {};
}

Status FakeAppHandle::emit_via(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  // The failure switch is tested before the label, so with failing emits even an unknown window
  // reports the event-loop error.
  if (fail_emits_) return Error("event loop is gone");
  if (!windows_.count(label)) return Error("window not found");
  events_.push_back({std::string(label), std::string(event), payload});
  cv_.notify_all();
  return {};
}

bool FakeAppHandle::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return windows_.count(label) > 0;
}

Status FakeAppHandle::show_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (!windows_.count(label)) return Error("window not found");
  // An unknown label is refused before the show switch is consulted.
  if (fail_show_) return Error("the window cannot be shown");
  visible_.emplace(label);
  return {};
}

Status FakeAppHandle::hide_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (!windows_.count(label)) return Error("window not found");
  // Hiding a window that was never shown still succeeds.
  visible_.erase(std::string(label));
  return {};
}

void FakeAppHandle::add_window(std::string label) {
  std::lock_guard lock(mu_);
  windows_.insert(std::move(label));
}
void FakeAppHandle::remove_window(std::string_view label) {
  std::lock_guard lock(mu_);
  // Removing also drops visibility, so a window added again starts hidden.
  windows_.erase(std::string(label));
  visible_.erase(std::string(label));
}
void FakeAppHandle::fail_emits(bool fail) {
  std::lock_guard lock(mu_);
  fail_emits_ = fail;
}
void FakeAppHandle::fail_show(bool fail) {
  std::lock_guard lock(mu_);
  fail_show_ = fail;
}
bool FakeAppHandle::visible(std::string_view label) {
  std::lock_guard lock(mu_);
  return visible_.count(label) > 0;
}
std::vector<RecordedEvent> FakeAppHandle::events() {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<std::string> FakeAppHandle::event_names(bool include_audio_data) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Names keep recording order; audio-data events are left out unless asked for.
  for (const auto& e : events_)
    if (include_audio_data || e.name != names::kEventAudioData) out.push_back(e.name);
  return out;
}
void FakeAppHandle::clear() {
  std::lock_guard lock(mu_);
  // Only events are forgotten; windows, visibility and failure switches stay.
  events_.clear();
}
bool FakeAppHandle::wait_for(std::string_view name, std::chrono::milliseconds timeout, const nlohmann::json* payload) {
  std::unique_lock lock(mu_);
  // The predicate scans every recorded event, including those recorded before the call, so an
  // earlier match returns true at once; call clear() first to wait for a fresh one. False means
  // the timeout passed.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.name == name && (!payload || e.payload == *payload)) return true;
    return false;
  });
}

}  // namespace qm::platform::fake
