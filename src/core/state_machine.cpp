/*
 * Gives each dictation state its display name, renders events for log and error texts, and applies
 * the dictation cycle's transition table to one stored state. transition uses to_text and
 * debug_form only to build its log lines and its refusal text. debug_quoted escapes event payloads
 * so that quotes, backslashes and the characters listed in kEscaped show up readably. A refused
 * event leaves the state as it was, and reset returns to idle from any state.
 */
#include "core/state_machine.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/names.h"
#include "common/text.h"

namespace qm::core {

namespace {

// An inclusive range of code points; kEscaped is searched linearly, so the order of its entries
// does not matter.
struct Range {
  char32_t lo, hi;
};

// Characters written as \u{...}: controls, separators other than the blank, format characters,
// private use, non-characters and the combining marks that extend a preceding character.
constexpr Range kEscaped[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},    {0x0483, 0x0489},
    {0x0591, 0x05BD}, {0x0600, 0x0605}, {0x061C, 0x061C},   {0x064B, 0x065F},   {0x06DD, 0x06DD},    {0x070F, 0x070F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1680, 0x1680},   {0x180E, 0x180E},    {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x206F},   {0x20D0, 0x20FF},    {0x3000, 0x3000},
    {0x302A, 0x302F}, {0x3099, 0x309A}, {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},    {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool escaped(char32_t cp) {
  // The mask keeps every bit of the low 16 except the last, so 0x1FFFF and 0x1FFFE both give
  // 0xFFFE, while 0xFFFD gives 0xFFFC and falls through to the table.
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& r : kEscaped)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    // Lossy decoding turns malformed bytes into a code point instead of failing, and the loop
    // advances by the length it reports.
    const Utf8Seq seq = decode_utf8_lossy(text, i);
    i += seq.len;
    const char32_t cp = seq.cp;
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (escaped(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view to_text(DictationState s) {
  switch (s) {
    case DictationState::idle:
      return names::kStateIdle;
    case DictationState::recording:
      return names::kStateRecording;
    case DictationState::transcribing:
      return names::kStateTranscribing;
    case DictationState::inputting:
      return names::kStateInputting;
    case DictationState::error:
      return names::kStateError;
  }
  // Reached only for a value outside the enumerators, which the uint8_t underlying type can hold;
  // it reports the error name.
  return names::kStateError;
}

std::string StateEvent::debug_form() const {
  switch (kind) {
    case Kind::HotkeyPressed:
      return "HotkeyPressed";
    case Kind::TranscriptionCompleted:
      return "TranscriptionCompleted(" + debug_quoted(payload) + ")";
    case Kind::InputCompleted:
      return "InputCompleted";
    case Kind::Error:
      return "Error(" + debug_quoted(payload) + ")";
  }
  return {};
}

StateMachine::StateMachine() {
  log::info(log::kStateMachine, "StateMachine initialized");
}

// Outcomes in priority order: the error state goes to idle on any event, even another Error;
// otherwise an Error event enters the error state from anywhere; the remaining pairs form the
// cycle. For example, idle with InputCompleted is refused with "Invalid transition: " +
// to_text(idle) + " -> InputCompleted", and state_ stays idle.
Result<DictationState> StateMachine::transition(StateEvent event) {
  using K = StateEvent::Kind;
  using S = DictationState;
  const StateEvent ev = std::move(event);  // consumed whatever the outcome
  const S old = state_;
  S next = old;
  bool accepted = true;

  if (old == S::error) {
    log::warn(log::kStateMachine, "Recovering from error state to idle");
    next = S::idle;
  } else if (ev.kind == K::Error) {
    log::warn(log::kStateMachine, "Error event: {}", log::esc(ev.payload));
    next = S::error;
  } else if (old == S::idle && ev.kind == K::HotkeyPressed) {
    log::info(log::kStateMachine, "Event: hotkey pressed, starting recording");
    next = S::recording;
  } else if (old == S::recording && ev.kind == K::HotkeyPressed) {
    log::info(log::kStateMachine, "Event: hotkey pressed, stopping recording");
    next = S::transcribing;
  } else if (old == S::transcribing && ev.kind == K::TranscriptionCompleted) {
    // count_chars walks the whole transcript, so it runs only when the line will actually be
    // written.
    if (log::enabled(log::kStateMachine, spdlog::level::info))
      log::info(log::kStateMachine, "Event: transcription complete ({} chars)", count_chars(ev.payload));
    next = S::inputting;
  } else if (old == S::inputting && ev.kind == K::InputCompleted) {
    log::info(log::kStateMachine, "Event: input complete, back to idle");
    next = S::idle;
  } else {
    accepted = false;
  }

  if (!accepted) {
    std::string refusal = fmt::format("Invalid transition: {} -> {}", to_text(old), ev.debug_form());
    log::warn(log::kStateMachine, "{}", refusal);
    return Error(std::move(refusal));
  }
  if (next != old) {
    log::debug(log::kStateMachine, "State: {} -> {}", to_text(old), to_text(next));
    state_ = next;
  }
  return next;
}

// Works from any state, without going through the transition rules.
void StateMachine::reset() {
  state_ = DictationState::idle;
  log::info(log::kStateMachine, "StateMachine reset to idle");
}

}  // namespace qm::core
