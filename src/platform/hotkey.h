// Platform seam: system-wide hotkeys, registered without key repeat, with one process-wide
// channel of press and release events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm::platform {

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;

  bool empty() const { return !ctrl && !shift && !alt && !super; }
  bool operator==(const Modifiers&) const = default;
};

// A combination: modifiers and one key named by its keyboard-event code value ("KeyV", "F5").
struct HotkeyCombo {
  Modifiers modifiers;
  std::string code;

  bool operator==(const HotkeyCombo&) const = default;
};

// "Ctrl+Shift+KeyV": modifiers in the order Ctrl, Shift, Alt, Win, then the code.
std::string describe(const HotkeyCombo& combo);

// True when the text is a keyboard-event code value this program knows ("KeyA", "Numpad1", ...).
bool is_key_code(std::string_view code);

enum class HotkeyState { pressed, released };

struct HotkeyEvent {
  std::uint32_t id = 0;
  HotkeyState state = HotkeyState::pressed;

  bool operator==(const HotkeyEvent&) const = default;
};
// "id 7 pressed"
std::string describe(const HotkeyEvent& event);

// The answer of a poll that never waits.
struct HotkeyPoll {
  enum class Kind { event, empty, closed };
  Kind kind = Kind::empty;
  HotkeyEvent event;  // when kind == event
  std::string error;  // when kind == closed
};

// A backend's queue of events. The first close gives the reason for good; later events are dropped.
class HotkeyChannel {
 public:
  void push(HotkeyEvent event);
  void close(std::string reason);
  // The oldest event; when none is queued, closed with the reason or empty.
  HotkeyPoll poll();
  std::size_t pending();

 private:
  std::mutex mu_;
  std::deque<HotkeyEvent> queue_;
  std::optional<std::string> closed_;
};

// One registration facility (a connection of its own); what it registered goes with it.
class HotkeyRegistry {
 public:
  virtual ~HotkeyRegistry() = default;
  // Registers the combination without key repeat; the answer is its identifier.
  virtual Result<std::uint32_t> register_hotkey(const HotkeyCombo& combo) = 0;
  virtual Status unregister_hotkey(std::uint32_t id) = 0;
};

class HotkeyBackend {
 public:
  virtual ~HotkeyBackend() = default;
  virtual Result<std::unique_ptr<HotkeyRegistry>> create_registry() = 0;
  // The process-wide event channel of every registry of this backend.
  virtual HotkeyPoll try_recv() = 0;
};

// Process-wide instance. Until one is installed: a backend that cannot register anything.
std::shared_ptr<HotkeyBackend> hotkeys();
void set_hotkeys(std::shared_ptr<HotkeyBackend> backend);

}  // namespace qm::platform
