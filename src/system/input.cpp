#include "system/input.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "platform/clipboard.h"
#include "platform/key_synth.h"

namespace qm::system {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBeforeStart = 30ms;
constexpr auto kBetweenKeys = 10ms;
constexpr auto kRestoreAfter = 150ms;
constexpr auto kRestoreAtMost = 1000ms;
constexpr auto kModifiersAtMost = 5000ms;
constexpr auto kModifiersPoll = 10ms;

enum class Saved { text, none, unknown };

// Puts the clipboard back as it was before the paste; never fails the call.
void restore(platform::Clipboard& clipboard, Saved saved, const std::string& text) {
  switch (saved) {
    case Saved::text:
      if (auto st = clipboard.write_text(text); !st)
        log::warn(log::kInput, "Failed to restore clipboard contents: {}", log::esc(st.error().text()));
      else
        log::debug(log::kInput, "Clipboard contents restored");
      break;
    case Saved::none:
      if (auto st = clipboard.clear(); !st)
        log::debug(log::kInput, "Failed to clear clipboard: {}", log::esc(st.error().text()));
      else
        log::debug(log::kInput, "Clipboard cleared (was empty before)");
      break;
    case Saved::unknown:
      // What the clipboard held could not be read: the transcript stays there rather than
      // leaving the user with nothing at all.
      log::warn(log::kInput, "Clipboard was not readable before the paste; the text stays on the clipboard");
      break;
  }
}

enum class Sent { pasted, keys_held, no_control };

// Sends Control+V; on any failure every key still held is released before the error returns.
// Control goes down only while no modifier key is held: a Control the user still holds would
// make our press a no-op, and the user's release would then take it away before the "v"; a
// Shift or Alt would make the paste another shortcut (the hotkey itself, for the default one).
// The "v" goes only while our Control is down and nothing else is; otherwise Control is let go
// and the paste waits again, until `until` (then nothing has been typed), or gives up at once when
// the press gave no Control with nothing else held. `pressed` is when Control went down for the
// paste.
Result<Sent> send_paste(platform::Keyboard& keyboard, Clock::time_point until, Clock::time_point& pressed) {
  bool waiting = false;
  while (true) {
    while (keyboard.modifiers_held()) {
      if (Clock::now() >= until) return Sent::keys_held;
      if (!waiting) log::debug(log::kInput, "Waiting for modifier keys to be released");
      waiting = true;
      std::this_thread::sleep_for(kModifiersPoll);
    }
    pressed = Clock::now();
    if (auto st = keyboard.control_press(); !st) {
      keyboard.release_all();
      return st.error();
    }
    std::this_thread::sleep_for(kBetweenKeys);
    const bool others = keyboard.modifiers_held();
    const bool control = keyboard.control_held();
    if (others || !control) {
      const Sent why = control ? Sent::keys_held : Sent::no_control;
      if (auto st = keyboard.control_release(); !st) {
        keyboard.release_all();
        return st.error();
      }
      // A press that does not give Control with nothing else held would do the same again: each
      // try would only be a lone Control tap for the focused program.
      if (!others && !control) return why;
      if (Clock::now() >= until) return why;
      std::this_thread::sleep_for(kModifiersPoll);
      continue;
    }
    if (auto st = keyboard.click_v(); !st) {
      keyboard.release_all();
      return st.error();
    }
    std::this_thread::sleep_for(kBetweenKeys);
    if (auto st = keyboard.control_release(); !st) {
      keyboard.release_all();
      return st.error();
    }
    return Sent::pasted;
  }
}

}  // namespace

Status input_text(std::string_view text) {
  if (text.empty()) {
    log::debug(log::kInput, "Text is empty, skipping input");
    return {};
  }
  log::info(log::kInput, "Typing via clipboard: {} chars", count_chars(text));
  std::this_thread::sleep_for(kBeforeStart);

  auto opened = platform::key_synth()->open();
  if (!opened) return opened.error();
  auto keyboard = std::move(*opened);
  auto clipboard = platform::clipboard();

  Saved saved = Saved::none;
  std::string saved_text;
  auto read = clipboard->read_text();
  switch (read.kind) {
    case platform::ClipboardRead::Kind::text:
      saved = Saved::text;
      saved_text = std::move(read.text);
      log::debug(log::kInput, "Saved clipboard contents ({} chars)", count_chars(saved_text));
      break;
    case platform::ClipboardRead::Kind::no_text:
      log::debug(log::kInput, "Clipboard is empty or has no text");
      break;
    case platform::ClipboardRead::Kind::failed:
      saved = Saved::unknown;
      log::warn(log::kInput, "Failed to read clipboard: {}", log::esc(read.error));
      break;
  }

  if (auto st = clipboard->write_text(text); !st) return st;
  log::debug(log::kInput, "Text copied to clipboard");

  Clock::time_point paste_start;
  auto sent = send_paste(*keyboard, Clock::now() + kModifiersAtMost, paste_start);
  if (!sent) {
    // Whether the target got a paste is unknown: the transcript stays for the user, the saved
    // text is given up.
    log::warn(log::kInput, "{}; the text stays on the clipboard", log::esc(sent.error().text()));
    return sent.error();
  }
  if (*sent != Sent::pasted) {
    // Pasting now would type something else or trigger a shortcut: leave the text for the user.
    const std::string why =
        *sent == Sent::keys_held ? "Modifier keys are still held down" : "The Control key does not go down";
    log::warn(log::kInput, "{}; the text stays on the clipboard", why);
    return Error(why + ": the text is on the clipboard, paste it by hand");
  }
  log::debug(log::kInput, "Paste operation complete");

  // The target fetches our text some time after the shortcut: wait for that (within bounds)
  // so that it never gets the restored text instead.
  std::this_thread::sleep_for(kRestoreAfter);
  switch (clipboard->wait_fetched(paste_start, paste_start + kRestoreAtMost)) {
    case platform::Fetch::fetched:
      break;
    case platform::Fetch::taken_over:
      // A clipboard manager holds the text now and hands it out itself.
      log::debug(log::kInput, "Another program holds the clipboard; no fetch from us was seen");
      break;
    case platform::Fetch::not_fetched:
      // Nobody took the text while it was ours: the keys went to a program that does not paste
      // (or nowhere), so nothing was typed.
      log::warn(log::kInput, "No program fetched the text; the text stays on the clipboard");
      return Error("The focused program did not take the text: the text is on the clipboard, paste it by hand");
  }

  restore(*clipboard, saved, saved_text);
  keyboard.reset();
  log::info(log::kInput, "Text input complete");
  return {};
}

}  // namespace qm::system
