/*
 * Fakes key synthesis with handles that share one State: the timed log of key events, whether
 * Control is down, the map's Control keys, and the test's failure and paste hooks. open picks the
 * key a handle will press from the map as it is then. Each key step logs itself and updates the
 * shared Control state; click_v calls the paste hook when Control is down and no user modifier is
 * held. A handle's destructor releases a Control it still holds and lowers the open-handle count.
 */
#include "platform/fake/fake_key_synth.h"

#include <algorithm>

namespace qm::platform::fake {
namespace {

class FakeKeyboard final : public Keyboard {
 public:
  FakeKeyboard(std::shared_ptr<FakeKeySynth::State> st, std::string control)
      : st_(std::move(st)), control_(std::move(control)) {}
  ~FakeKeyboard() override {
    release_all();
    std::lock_guard lock(st_->mu);
    --st_->open_handles;
  }

  Status control_press() override {
    std::lock_guard lock(st_->mu);
    // A failing step returns before it is logged, so the log holds only events that were sent.
    if (st_->fail_step == "ctrl_down") return Error("key event refused");
    if (control_.empty()) return Error("No key of the keyboard map gives Control");
    st_->record("ctrl_down");
    // held_ is set even when the press gives no Control below, so release_all still logs a release
    // for it.
    held_ = true;
    const auto& map = st_->control_keys;
    // The key chosen at open may have left the map since; its press is logged but gives no
    // Control.
    if (std::find(map.begin(), map.end(), control_) == map.end()) return {};
    if (st_->dropped_presses != 0) {
      // Another hold of the same key: the server sees no new press.
      if (st_->dropped_presses > 0) --st_->dropped_presses;
      return {};
    }
    st_->ctrl_down = true;
    return {};
  }
  Status control_release() override {
    std::lock_guard lock(st_->mu);
    if (st_->fail_step == "ctrl_up") return Error("key event refused");
    st_->record("ctrl_up");
    st_->ctrl_down = false;
    held_ = false;
    return {};
  }
  Status click_v() override {
    // With one of the user's modifiers held too, the click is another shortcut, not a paste.
    const bool user_held = modifiers_held();
    std::function<void()> paste;
    {
      std::lock_guard lock(st_->mu);
      if (st_->fail_step == "v_click") return Error("key event refused");
      st_->record("v_click");
      if (st_->ctrl_down && !user_held) paste = st_->on_paste;
    }
    // The hook is copied under the lock and called after it is released, as is the modifier
    // callback, so a callback may call back into the synth without deadlocking on the
    // non-recursive mutex.
    if (paste) paste();
    return {};
  }
  bool modifiers_held() override {
    std::function<bool()> held;
    {
      std::lock_guard lock(st_->mu);
      held = st_->modifiers_held;
    }
    return held && held();
  }
  bool control_held() override {
    std::lock_guard lock(st_->mu);
    return st_->ctrl_down;
  }
  void release_all() override {
    std::lock_guard lock(st_->mu);
    // A handle that holds nothing logs nothing and leaves the shared Control state alone.
    if (!held_) return;
    st_->record("ctrl_up (release)");
    st_->ctrl_down = false;
    held_ = false;
  }

 private:
  std::shared_ptr<FakeKeySynth::State> st_;
  const std::string control_;  // "" when the map had no Control key
  bool held_ = false;
};

}  // namespace

Result<std::unique_ptr<Keyboard>> FakeKeySynth::open() {
  std::lock_guard lock(st_->mu);
  if (st_->fail_open) return Error("no keyboard simulation");
  ++st_->opened;
  ++st_->open_handles;
  const auto& map = st_->control_keys;
  // With the map {"Control_R", "Control_L"} the handle presses Control_L; with {"Control_R"} it
  // presses Control_R; with an empty map it gets "" and every press fails.
  std::string control = std::find(map.begin(), map.end(), "Control_L") != map.end() ? "Control_L"
                        : map.empty()                                               ? ""
                                                                                    : map.front();
  return std::unique_ptr<Keyboard>(std::make_unique<FakeKeyboard>(st_, std::move(control)));
}

void FakeKeySynth::fail_open(bool fail) {
  std::lock_guard lock(st_->mu);
  st_->fail_open = fail;
}
void FakeKeySynth::fail_step(std::string step) {
  std::lock_guard lock(st_->mu);
  st_->fail_step = std::move(step);
}
void FakeKeySynth::drop_control_presses(int n) {
  std::lock_guard lock(st_->mu);
  st_->dropped_presses = n;
}
void FakeKeySynth::set_control_keys(std::vector<std::string> keys) {
  std::lock_guard lock(st_->mu);
  st_->control_keys = std::move(keys);
}
void FakeKeySynth::on_paste(std::function<void()> f) {
  std::lock_guard lock(st_->mu);
  st_->on_paste = std::move(f);
}
void FakeKeySynth::hold_modifiers(std::function<bool()> f) {
  std::lock_guard lock(st_->mu);
  st_->modifiers_held = std::move(f);
}
std::vector<std::string> FakeKeySynth::log() {
  std::lock_guard lock(st_->mu);
  return st_->log;
}
std::vector<std::chrono::steady_clock::time_point> FakeKeySynth::log_times() {
  std::lock_guard lock(st_->mu);
  return st_->log_times;
}
bool FakeKeySynth::control_down() {
  std::lock_guard lock(st_->mu);
  return st_->ctrl_down;
}
int FakeKeySynth::opened() {
  std::lock_guard lock(st_->mu);
  return st_->opened;
}
int FakeKeySynth::open_handles() {
  std::lock_guard lock(st_->mu);
  return st_->open_handles;
}

}  // namespace qm::platform::fake
