// Platform seam: system-wide hotkeys, registered without key repeat, with one process-wide
// channel of press and release events.
#pragma once

#include <condition_variable>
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

// The answer of a poll or a wait.
struct HotkeyPoll {
  enum class Kind { event, empty, closed };
  Kind kind = Kind::empty;
  HotkeyEvent event;  // when kind == event
  std::string error;  // when kind == closed
};

// A backend's queue of events. The first close gives the reason for good; later events are dropped.
// Events queued before the close are still handed out, oldest first, before the close is.
class HotkeyChannel {
 public:
  // Both wake a thread blocked in wait().
  void push(HotkeyEvent event);
  void close(std::string reason);
  // The oldest event; when none is queued, closed with the reason or empty. Never waits.
  HotkeyPoll poll();
  // Like poll(), but blocks while the channel is open and nothing is queued: never empty.
  HotkeyPoll wait();
  std::size_t pending();

 private:
  HotkeyPoll take();  // with mu_ held

  std::mutex mu_;
  std::condition_variable ready_;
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
  // The process-wide event channel of every registry of this backend: the oldest event, closed,
  // or empty, without waiting.
  virtual HotkeyPoll try_recv() = 0;
  // The same channel, blocking until an event is there or the channel is closed (never empty).
  virtual HotkeyPoll recv() = 0;
};

// Process-wide instance. Until one is installed: a backend that cannot register anything.
std::shared_ptr<HotkeyBackend> hotkeys();
void set_hotkeys(std::shared_ptr<HotkeyBackend> backend);

}  // namespace qm::platform
