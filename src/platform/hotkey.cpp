/*
 * Backs the hotkey seam: a sorted table of keyboard-event code names for is_key_code(), text forms
 * for combinations and events, the HotkeyChannel queue that backends push into and callers poll or
 * wait on, and a process-wide slot that holds the installed backend, NoHotkeys until one is set.
 */
#include "platform/hotkey.h"

#include <algorithm>
#include <array>

#include "platform/slot.h"

namespace qm::platform {
namespace {

// Keyboard-event code values (UI Events KeyboardEvent code), sorted for binary search.
constexpr std::array<std::string_view, 166> kCodes = {
    "AltLeft",
    "AltRight",
    "ArrowDown",
    "ArrowLeft",
    "ArrowRight",
    "ArrowUp",
    "AudioVolumeDown",
    "AudioVolumeMute",
    "AudioVolumeUp",
    "Backquote",
    "Backslash",
    "Backspace",
    "BracketLeft",
    "BracketRight",
    "BrowserBack",
    "BrowserFavorites",
    "BrowserForward",
    "BrowserHome",
    "BrowserRefresh",
    "BrowserSearch",
    "BrowserStop",
    "CapsLock",
    "Comma",
    "ContextMenu",
    "ControlLeft",
    "ControlRight",
    "Convert",
    "Delete",
    "Digit0",
    "Digit1",
    "Digit2",
    "Digit3",
    "Digit4",
    "Digit5",
    "Digit6",
    "Digit7",
    "Digit8",
    "Digit9",
    "Eject",
    "End",
    "Enter",
    "Equal",
    "Escape",
    "F1",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F2",
    "F20",
    "F21",
    "F22",
    "F23",
    "F24",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "Fn",
    "FnLock",
    "Help",
    "Home",
    "Insert",
    "IntlBackslash",
    "IntlRo",
    "IntlYen",
    "KanaMode",
    "KeyA",
    "KeyB",
    "KeyC",
    "KeyD",
    "KeyE",
    "KeyF",
    "KeyG",
    "KeyH",
    "KeyI",
    "KeyJ",
    "KeyK",
    "KeyL",
    "KeyM",
    "KeyN",
    "KeyO",
    "KeyP",
    "KeyQ",
    "KeyR",
    "KeyS",
    "KeyT",
    "KeyU",
    "KeyV",
    "KeyW",
    "KeyX",
    "KeyY",
    "KeyZ",
    "Lang1",
    "Lang2",
    "Lang3",
    "Lang4",
    "Lang5",
    "LaunchApp1",
    "LaunchApp2",
    "LaunchMail",
    "MediaPlayPause",
    "MediaSelect",
    "MediaStop",
    "MediaTrackNext",
    "MediaTrackPrevious",
    "MetaLeft",
    "MetaRight",
    "Minus",
    "NonConvert",
    "NumLock",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "NumpadAdd",
    "NumpadBackspace",
    "NumpadClear",
    "NumpadClearEntry",
    "NumpadComma",
    "NumpadDecimal",
    "NumpadDivide",
    "NumpadEnter",
    "NumpadEqual",
    "NumpadHash",
    "NumpadMemoryAdd",
    "NumpadMemoryClear",
    "NumpadMemoryRecall",
    "NumpadMemoryStore",
    "NumpadMemorySubtract",
    "NumpadMultiply",
    "NumpadParenLeft",
    "NumpadParenRight",
    "NumpadStar",
    "NumpadSubtract",
    "PageDown",
    "PageUp",
    "Pause",
    "Period",
    "Power",
    "PrintScreen",
    "Quote",
    "ScrollLock",
    "Semicolon",
    "ShiftLeft",
    "ShiftRight",
    "Slash",
    "Sleep",
    "Space",
    "Tab",
    "WakeUp",
};

// Nothing is ever registered, so its channel stays open and empty.
class NoHotkeys final : public HotkeyBackend {
 public:
  // Every registration fails, and since nothing pushes into or closes channel_, recv() blocks for
  // good and try_recv() always answers empty.
  Result<std::unique_ptr<HotkeyRegistry>> create_registry() override {
    return Error("No hotkey facility on this system");
  }
  HotkeyPoll try_recv() override { return channel_.poll(); }
  HotkeyPoll recv() override { return channel_.wait(); }

 private:
  HotkeyChannel channel_;
};

using Slot = ProcessSlot<HotkeyBackend, NoHotkeys>;

}  // namespace

bool is_key_code(std::string_view code) {
  // binary_search needs kCodes in string_view order, which compares byte by byte: "F1" < "F10" <
  // "F2", and "Numpad9" < "NumpadAdd". An entry out of place makes lookups miss, and the declared
  // size must equal the number of entries, since spare slots would hold empty strings at the end,
  // out of order.
  return std::binary_search(kCodes.begin(), kCodes.end(), code);
}

std::string describe(const HotkeyCombo& combo) {
  std::string s;
  // The order is fixed whatever order the modifiers were set in: Ctrl and Alt with "KeyV" give
  // "Ctrl+Alt+KeyV"; no modifiers give just the code.
  if (combo.modifiers.ctrl) s += "Ctrl+";
  if (combo.modifiers.shift) s += "Shift+";
  if (combo.modifiers.alt) s += "Alt+";
  if (combo.modifiers.super) s += "Win+";
  return s + combo.code;
}

std::string describe(const HotkeyEvent& event) {
  // For example, id 7 with state released gives "id 7 released".
  return "id " + std::to_string(event.id) + (event.state == HotkeyState::pressed ? " pressed" : " released");
}

void HotkeyChannel::push(HotkeyEvent event) {
  {
    std::lock_guard lock(mu_);
    // Events pushed after the close are dropped.
    if (closed_) return;
    queue_.push_back(event);
  }
  // Notified after the lock is released; one event needs only one waiter.
  ready_.notify_one();
}

void HotkeyChannel::close(std::string reason) {
  {
    std::lock_guard lock(mu_);
    // The first reason stays; later closes change nothing.
    if (closed_) return;
    closed_ = std::move(reason);
  }
  // Every waiter must see the close, not just one.
  ready_.notify_all();
}

HotkeyPoll HotkeyChannel::poll() {
  std::lock_guard lock(mu_);
  return take();
}

HotkeyPoll HotkeyChannel::wait() {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wake-ups and returns at once when something is already
  // queued or the channel is closed.
  ready_.wait(lock, [this] { return !queue_.empty() || closed_.has_value(); });
  return take();
}

HotkeyPoll HotkeyChannel::take() {
  HotkeyPoll p;
  // Queued events come before the close, so a closed channel reports closed only once drained, and
  // then on every later call.
  if (!queue_.empty()) {
    p.kind = HotkeyPoll::Kind::event;
    p.event = queue_.front();
    queue_.pop_front();
  } else if (closed_) {
    p.kind = HotkeyPoll::Kind::closed;
    p.error = *closed_;
  }
  return p;
}

std::size_t HotkeyChannel::pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::shared_ptr<HotkeyBackend> hotkeys() {
  return Slot::get();
}
void set_hotkeys(std::shared_ptr<HotkeyBackend> backend) {
  Slot::set(std::move(backend));
}

}  // namespace qm::platform
