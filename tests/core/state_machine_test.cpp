/*
 * Tests the dictation state machine: the text form and size of each state, every accepted
 * transition with the single log line it writes, every refused pair with the state kept and the
 * refusal text logged, the quoting of event payloads in that text, and reset. States are reached
 * only through real transitions from a fresh machine, so a change to the table shows up in the
 * helper as well as in the rows. Log lines are captured and filtered down to the state machine's
 * own target, then compared on the text after the target and level.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "core/state_machine.h"

using namespace qm;
using namespace qm::core;

namespace {

using S = DictationState;

// Drives a fresh machine into the wanted state through the table.
StateMachine machine_in(S s) {
  // The EXPECT at the end catches a table change that would leave the machine in another state, so
  // a row never silently starts from the wrong place.
  StateMachine m;
  switch (s) {
    case S::idle:
      break;
    case S::recording:
      (void)m.transition(StateEvent::hotkey_pressed());
      break;
    case S::transcribing:
      (void)m.transition(StateEvent::hotkey_pressed());
      (void)m.transition(StateEvent::hotkey_pressed());
      break;
    case S::inputting:
      (void)m.transition(StateEvent::hotkey_pressed());
      (void)m.transition(StateEvent::hotkey_pressed());
      (void)m.transition(StateEvent::transcription_completed("x"));
      break;
    case S::error:
      (void)m.transition(StateEvent::error("boom"));
      break;
  }
  EXPECT_EQ(m.state(), s);
  return m;
}

// Only the state machine's own lines count, so other loggers writing during a test cannot change
// the counts.
std::vector<std::string> machine_lines(const log::Capture& cap) {
  std::vector<std::string> out;
  for (auto& l : cap.lines())
    if (l.find("[quillmoran_lib::core::state_machine]") != std::string::npos) out.push_back(l);
  return out;
}

// The part of a line after "[target][LEVEL] ".
std::string tail(const std::string& line, std::string_view level) {
  std::string head = std::string("[quillmoran_lib::core::state_machine][") + std::string(level) + "] ";
  auto p = line.find(head);
  // When the head with the expected level is missing, the whole line comes back in angle brackets,
  // so a wrong level fails the comparison and shows the full line.
  if (p == std::string::npos) return "<" + line + ">";
  return line.substr(p + head.size());
}

}  // namespace

TEST(DictationState, TextFormsAndOrder) {
  EXPECT_EQ(to_text(S::idle), "idle");
  EXPECT_EQ(to_text(S::recording), "recording");
  EXPECT_EQ(to_text(S::transcribing), "transcribing");
  EXPECT_EQ(to_text(S::inputting), "inputting");
  EXPECT_EQ(to_text(S::error), "error");
  // The state is one byte, and transcribing and error keep their numeric values 2 and 4.
  EXPECT_EQ(sizeof(DictationState), 1u);
  EXPECT_EQ(static_cast<int>(S::transcribing), 2);
  EXPECT_EQ(static_cast<int>(S::error), 4);
}

TEST(StateMachine, StartsIdleAndLogsInitialized) {
  log::Capture cap;
  StateMachine m;
  EXPECT_EQ(m.state(), S::idle);
  auto lines = machine_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  // Construction writes exactly one line, at INFO.
  EXPECT_EQ(tail(lines[0], "INFO"), "StateMachine initialized");
}

// One row: start state, event, expected new state, the level of the one line it logs, and that
// line's text after the head.
struct Accepted {
  S from;
  StateEvent event;
  S to;
  const char* level;
  std::string line;
};

// The character count is by character, not byte: "hello" gives 5, the six-byte row gives 3, and an
// empty transcript is still accepted with 0. Any event in the error state, an error included, goes
// back to idle at WARN.
TEST(StateMachine, EveryAcceptedTransitionAndItsLine) {
  const std::vector<Accepted> cases = {
      {S::idle, StateEvent::hotkey_pressed(), S::recording, "INFO", "Event: hotkey pressed, starting recording"},
      {S::recording, StateEvent::hotkey_pressed(), S::transcribing, "INFO",
       "Event: hotkey pressed, stopping recording"},
      {S::transcribing, StateEvent::transcription_completed("hello"), S::inputting, "INFO",
       "Event: transcription complete (5 chars)"},
      // three characters, six bytes
      {S::transcribing, StateEvent::transcription_completed("\xC3\xA9\xC3\xA9\xC3\xA9"), S::inputting, "INFO",
       "Event: transcription complete (3 chars)"},
      {S::transcribing, StateEvent::transcription_completed(""), S::inputting, "INFO",
       "Event: transcription complete (0 chars)"},
      {S::inputting, StateEvent::input_completed(), S::idle, "INFO", "Event: input complete, back to idle"},
      {S::idle, StateEvent::error("disk"), S::error, "WARN", "Error event: disk"},
      {S::recording, StateEvent::error("mic"), S::error, "WARN", "Error event: mic"},
      {S::transcribing, StateEvent::error("net"), S::error, "WARN", "Error event: net"},
      {S::inputting, StateEvent::error("paste"), S::error, "WARN", "Error event: paste"},
      {S::error, StateEvent::hotkey_pressed(), S::idle, "WARN", "Recovering from error state to idle"},
      {S::error, StateEvent::transcription_completed("t"), S::idle, "WARN", "Recovering from error state to idle"},
      {S::error, StateEvent::input_completed(), S::idle, "WARN", "Recovering from error state to idle"},
      {S::error, StateEvent::error("x"), S::idle, "WARN", "Recovering from error state to idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.from)) + " + " + c.event.debug_form());
    auto m = machine_in(c.from);
    // The capture starts after machine_in, so the lines written while driving into the start state
    // are not counted.
    log::Capture cap;
    auto r = m.transition(c.event);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.to);
    EXPECT_EQ(m.state(), c.to);
    // Exactly the row's line; the debug "State: " line is below the minimum level.
    auto lines = machine_lines(cap);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(tail(lines[0], c.level), c.line);
  }
}

// In the error state an error event is handled as recovery only, and no "Error event" line is
// written for it.
TEST(StateMachine, ErrorInErrorStateRecoversWithoutErrorEventLine) {
  auto m = machine_in(S::error);
  log::Capture cap;
  auto r = m.transition(StateEvent::error("x"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, S::idle);
  EXPECT_FALSE(cap.contains("Error event: x"));
  EXPECT_TRUE(cap.contains("Recovering from error state to idle"));
}

// One refused pair: start state, event, and the error text, which is also the WARN line logged.
struct Refused {
  S from;
  StateEvent event;
  std::string text;
};

// Payload events appear in the text by their debug form with the payload quoted; events without
// payload appear by name alone.
TEST(StateMachine, EveryRefusedPairKeepsStateAndLogsItsText) {
  const std::vector<Refused> cases = {
      {S::idle, StateEvent::input_completed(), "Invalid transition: idle -> InputCompleted"},
      {S::idle, StateEvent::transcription_completed("hi"),
       "Invalid transition: idle -> TranscriptionCompleted(\"hi\")"},
      {S::recording, StateEvent::transcription_completed("a"),
       "Invalid transition: recording -> TranscriptionCompleted(\"a\")"},
      {S::recording, StateEvent::input_completed(), "Invalid transition: recording -> InputCompleted"},
      {S::transcribing, StateEvent::hotkey_pressed(), "Invalid transition: transcribing -> HotkeyPressed"},
      {S::transcribing, StateEvent::input_completed(), "Invalid transition: transcribing -> InputCompleted"},
      {S::inputting, StateEvent::hotkey_pressed(), "Invalid transition: inputting -> HotkeyPressed"},
      {S::inputting, StateEvent::transcription_completed("again"),
       "Invalid transition: inputting -> TranscriptionCompleted(\"again\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = machine_in(c.from);
    log::Capture cap;
    auto r = m.transition(c.event);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(m.state(), c.from);
    auto lines = machine_lines(cap);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(tail(lines[0], "WARN"), c.text);
  }
}

TEST(StateEvent, DebugFormQuotesAndEscapes) {
  struct Case {
    std::string payload, quoted;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"hi", "\"hi\""},
      {"say \"x\"", "\"say \\\"x\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"it's", "\"it's\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},        // NEL, a C1 control
      {"\xE2\x80\xA8", "\"\\u{2028}\""},  // line separator
      {"\xE2\x80\x8B", "\"\\u{200b}\""},  // zero-width space
      {"a\xC2\xA0"
       "b",
       "\"a\\u{a0}b\""},                   // no-break space
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable non-ASCII stays
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji
      {"e\xCC\x81", "\"e\\u{301}\""},                // combining acute accent
      {"\xFF", "\"\xEF\xBF\xBD\""},                  // invalid byte reads as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    // Both payload events are checked with the same payload and the same expected quoted form.
    EXPECT_EQ(StateEvent::transcription_completed(c.payload).debug_form(), "TranscriptionCompleted(" + c.quoted + ")");
    EXPECT_EQ(StateEvent::error(c.payload).debug_form(), "Error(" + c.quoted + ")");
  }
  EXPECT_EQ(StateEvent::hotkey_pressed().debug_form(), "HotkeyPressed");
  EXPECT_EQ(StateEvent::input_completed().debug_form(), "InputCompleted");
}

// Because the newline is escaped, the payload cannot start a second log line, and exactly one line
// is captured.
TEST(StateMachine, RefusalWithAwkwardTextCannotForgeALogLine) {
  auto m = machine_in(S::recording);
  log::Capture cap;
  auto r = m.transition(StateEvent::transcription_completed("a\n[2026-01-01][00:00:00][x][INFO] fake"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Invalid transition: recording -> TranscriptionCompleted(\"a\\n[2026-01-01][00:00:00][x][INFO] fake\")");
  EXPECT_EQ(machine_lines(cap).size(), 1u);
}

// Reset writes only its own INFO line, whatever state it leaves.
TEST(StateMachine, ResetFromEveryStateLogsOnlyItsLine) {
  for (S s : {S::idle, S::recording, S::transcribing, S::inputting, S::error}) {
    SCOPED_TRACE(std::string(to_text(s)));
    auto m = machine_in(s);
    log::Capture cap;
    m.reset();
    EXPECT_EQ(m.state(), S::idle);
    auto lines = machine_lines(cap);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(tail(lines[0], "INFO"), "StateMachine reset to idle");
  }
}

// Refusals in the middle of a cycle leave the state as it was, and after input completes the
// hotkey starts a new recording.
TEST(StateMachine, FullCycleAndItsRefusalsInterleaved) {
  StateMachine m;
  EXPECT_FALSE(m.transition(StateEvent::input_completed()).ok());
  EXPECT_EQ(*m.transition(StateEvent::hotkey_pressed()), S::recording);
  EXPECT_FALSE(m.transition(StateEvent::transcription_completed("early")).ok());
  EXPECT_EQ(m.state(), S::recording);
  EXPECT_EQ(*m.transition(StateEvent::hotkey_pressed()), S::transcribing);
  EXPECT_FALSE(m.transition(StateEvent::hotkey_pressed()).ok());
  EXPECT_EQ(*m.transition(StateEvent::transcription_completed("done")), S::inputting);
  EXPECT_EQ(*m.transition(StateEvent::input_completed()), S::idle);
  EXPECT_EQ(*m.transition(StateEvent::hotkey_pressed()), S::recording);
}
