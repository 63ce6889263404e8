// The real program under the kinds of desktop session its environment names: it speaks X11 only, and
// says once what that means under a Wayland session, or why it cannot start there without an X11 display.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/program_env.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const auto& kEnv = qm::testing::add_program_env("program-session");

const std::string kWaylandNote =
    "Wayland session: the hotkey sees keys only while an X11 (XWayland) window has the focus, and the text is "
    "pasted only into X11 windows";
const std::string kNoX11 =
    "Wayland session without an X11 display (DISPLAY is not set): the program needs one, such as XWayland's";

struct Session {
  const char* name;
  std::vector<std::string> env;     // an empty value stands for an unset variable
  std::optional<int> exit_status;   // nothing: it starts and runs
  std::optional<std::string> line;  // the one line about the session, if any
};

void PrintTo(const Session& s, std::ostream* os) {
  *os << s.name;
}

long count(const Lines& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

class ProgramSession : public ::testing::TestWithParam<Session> {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display (run under scripts/test.sh)";
  }
};

TEST_P(ProgramSession, SaysOnceWhatTheSessionAllows) {
  const Session& s = GetParam();
  qm::testing::ProgramRun p(kEnv.dir() / s.name);
  p.start(QM_PROGRAM, s.env);
  Lines out;
  if (s.exit_status) {
    EXPECT_EQ(p.wait_exit(60s), s.exit_status) << p.out() << p.err();
    EXPECT_NE(p.err().find("Failed to run the application: The display cannot be opened"), std::string::npos)
        << p.err();
    // Start-up never got as far as the log file: nothing may point the user to it.
    EXPECT_FALSE(std::filesystem::exists(p.log_file()));
    EXPECT_EQ(p.out().find("the reason is also in"), std::string::npos) << p.out();
  } else {
    ASSERT_TRUE(p.wait_log("App setup complete")) << p.out() << p.err();
    qm::testing::pump_for(1s);  // the lines that follow set-up
    p.terminate();
    ASSERT_TRUE(p.wait_exit(20s).has_value());
    const Lines log = p.log();
    for (const auto& l : {kWaylandNote, kNoX11}) EXPECT_EQ(count(log, l), l == s.line ? 1 : 0) << l;
  }
  out = qm::testing::log_messages(p.out());
  for (const auto& l : {kWaylandNote, kNoX11}) EXPECT_EQ(count(out, l), l == s.line ? 1 : 0) << l;
  EXPECT_EQ(p.sanitizer_report(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ProgramSession,
    ::testing::Values(
        Session{"X11", {"WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=x11"}, std::nullopt, std::nullopt},
        Session{"WaylandDisplay", {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE="}, std::nullopt, kWaylandNote},
        Session{"WaylandSessionType", {"WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=wayland"}, std::nullopt, kWaylandNote},
        Session{
            "WaylandWithoutX11", {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland", "DISPLAY="}, 101, kNoX11},
        Session{"NoDisplayAtAll", {"WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=", "DISPLAY="}, 101, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
