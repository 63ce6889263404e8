// An application handle that records every event and window operation, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace qm::platform::fake {

struct RecordedEvent {
  std::string via;  // "" for emit_all, else the window label
  std::string name;
  nlohmann::json payload;
};

class FakeAppHandle final : public AppHandle {
 public:
  FakeAppHandle();

  Status emit_all(std::string_view event, const nlohmann::json& payload = nullptr) override;
  Status emit_via(std::string_view label, std::string_view event, const nlohmann::json& payload = nullptr) override;
  bool has_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;

  // Test controls.
  void add_window(std::string label);
  void remove_window(std::string_view label);
  void fail_emits(bool fail);
  void fail_show(bool fail);
  bool visible(std::string_view label);
  std::vector<RecordedEvent> events();
  std::vector<std::string> event_names(bool include_audio_data = false);
  void clear();
  // Waits until an event with this name (and payload, when given) has been recorded.
  bool wait_for(std::string_view name, std::chrono::milliseconds timeout, const nlohmann::json* payload = nullptr);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::set<std::string, std::less<>> windows_;
  std::set<std::string, std::less<>> visible_;
  bool fail_emits_ = false;
  bool fail_show_ = false;
};

}  // namespace qm::platform::fake
