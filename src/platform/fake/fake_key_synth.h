// In-memory key synthesis: records key events; a paste callback plays the focused program.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/key_synth.h"

namespace qm::platform::fake {

class FakeKeySynth final : public KeySynth {
 public:
  Result<std::unique_ptr<Keyboard>> open() override;

  // Test controls. Steps are "ctrl_down", "v_click", "ctrl_up".
  void fail_open(bool fail);
  void fail_step(std::string step);  // "" for none
  // The next n Control presses (all when n < 0) are logged but do not take effect, as a press of
  // a Control key that is already down.
  void drop_control_presses(int n);
  // The keys the keyboard map has as Control ("Control_L" and "Control_R" until set); a handle
  // presses "Control_L" when the map has it, else the first, and takes the map when it is opened.
  // A press of a key the map does not have (any more) as Control does not give Control.
  void set_control_keys(std::vector<std::string> keys);
  // Called at a "v" click made while Control is down and none of the user's modifiers is held.
  void on_paste(std::function<void()> f);
  // The user's modifier keys: held while f answers true (none held when unset). The handle's own
  // Control is not one of them.
  void hold_modifiers(std::function<bool()> f);
  // The key events in order: "ctrl_down", "v_click", "ctrl_up", "ctrl_up (release)".
  std::vector<std::string> log();
  // When each event of the log happened.
  std::vector<std::chrono::steady_clock::time_point> log_times();
  bool control_down();
  int opened();
  int open_handles();

  struct State {
    std::mutex mu;
    bool fail_open = false;
    std::string fail_step;
    int dropped_presses = 0;
    std::vector<std::string> control_keys = {"Control_L", "Control_R"};
    std::function<void()> on_paste;
    std::function<bool()> modifiers_held;
    std::vector<std::string> log;
    std::vector<std::chrono::steady_clock::time_point> log_times;
    void record(const char* event) {
      log.push_back(event);
      log_times.push_back(std::chrono::steady_clock::now());
    }
    bool ctrl_down = false;
    int opened = 0;
    int open_handles = 0;
  };

 private:
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace qm::platform::fake
