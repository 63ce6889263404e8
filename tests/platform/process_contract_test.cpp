// One contract, two restart facilities: the in-memory one, and execv in a helper program that
// restarts itself once and reports what happened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/run_command.h"
#include "fixtures/test_dir.h"
#include "platform/fake/fake_process.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using qm::testing::TestDir;
using qm::testing::write_file;
using Lines = std::vector<std::string>;

// Three outcomes: a restart that runs, one refused before any hook, and one whose exec fails after
// the hooks.
enum class Scenario { restart, refused, exec_fails };

// "x y" holds a space, so the test shows that an argument with a space comes back as one argument
// after the restart. The Linux backend passes it quoted to the shell.
const char* const kArgs[] = {"restart", "x y", "z"};

// Lines of a run: "before a", "before b", "undo b", "undo a", "error" (the text is checked apart),
// "restarted <arguments joined by |>", "running".
struct Backend {
  const char* name;
  std::function<Lines(Scenario, std::string& error)> run;
};
// gtest uses this to name the backend in its messages.
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

// Drives the fake so that it prints the same lines the helper prints. Refuse fails before the
// hooks. fail_exec fails after them, and the undo hooks then run in reverse order, b before a.
Lines run_fake(Scenario s, std::string& error) {
  qm::platform::fake::FakeProcess p({"restart_helper", kArgs[0], kArgs[1], kArgs[2]});
  Lines lines;
  if (s == Scenario::refused) p.refuse("Permission denied (os error 13)");
  if (s == Scenario::exec_fails) p.fail_exec("Exec format error (os error 8)");
  p.on_restart([&] { lines.push_back("before a"); }, [&] { lines.push_back("undo a"); });
  p.on_restart([&] { lines.push_back("before b"); }, [&] { lines.push_back("undo b"); });
  qm::platform::Process& facility = p;
  auto st = facility.restart();
  if (st) {
    std::string args;
    auto argv = p.started_argv();
    // argv[0] is skipped and the rest are joined with "|": {"restart_helper","restart","x y","z"}
    // gives "restart|x y|z".
    for (std::size_t i = 1; i < argv.size(); ++i) args += (i > 1 ? "|" : "") + argv[i];
    lines.push_back("restarted " + args);
    return lines;
  }
  error = st.error().text();
  // Matches what the helper prints when restart returns: its "error: ..." line and then "running".
  lines.push_back("error");
  lines.push_back("running");
  return lines;
}

Lines split(const std::string& out) {
  Lines lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string quote(const std::string& s) {
  return "'" + s + "'";
}

// The helper's lines with its pids checked and taken out.
Lines run_helper(const std::string& args, std::string& error) {
  // Stderr is merged into stdout so that any error output is part of the compared lines.
  auto [out, rc] = qm::testing::run(quote(QM_RESTART_HELPER) + " " + args + " 2>&1");
  EXPECT_EQ(rc, 0) << out;
  Lines lines;
  std::string pid;
  for (auto& l : split(out)) {
    // The first image's pid. Each later "restarted" line must start with it.
    if (l.rfind("start ", 0) == 0) {
      pid = l.substr(6);
    } else if (l.rfind("restarted ", 0) == 0) {
      // For example, "start 4242" followed by "restarted 4242 restart|x y|z" passes and gives
      // "restarted restart|x y|z". The same pid shows that the new image replaced the old one in
      // the same process.
      EXPECT_EQ(l.substr(10, pid.size() + 1), pid + " ") << "a restart keeps the process";
      lines.push_back("restarted " + l.substr(10 + pid.size() + 1));
    } else if (l.rfind("error: ", 0) == 0) {
      // In the restart scenario the helper's exec succeeds, so no "error:" line appears and error
      // stays "".
      error = l.substr(7);
      lines.push_back("error");
    } else {
      lines.push_back(l);
    }
  }
  return lines;
}

TestDir& files() {
  // A single directory is made on first use and shared by the refused and exec_fails runs.
  static TestDir dir("restart");
  return dir;
}

Lines run_linux(Scenario s, std::string& error) {
  switch (s) {
    case Scenario::restart: {
      Lines lines = run_helper("restart 'x y' z", error);
      // Checked by the test of the Linux backend.
      std::erase_if(lines, [](const std::string& l) { return l.rfind("inherited ", 0) == 0; });
      return lines;
    }
    case Scenario::refused: {
      // A script with mode 0644 cannot be executed, so the restart is refused before any hook
      // runs.
      const fs::path f = files() / "not-executable";
      write_file(f, "#!/bin/sh\n");
      ::chmod(f.c_str(), 0644);
      return run_helper("refused " + quote(f.string()), error);
    }
    case Scenario::exec_fails: {
      // The file is executable but is not a program, so the exec itself fails after the hooks.
      const fs::path f = files() / "not-a-program";
      write_file(f, "\x01\x02 no program\n");
      ::chmod(f.c_str(), 0755);
      return run_helper("exec_fails " + quote(f.string()), error);
    }
  }
  // Every enumerator returns inside the switch; this line gives the function a return on each
  // path.
  return {};
}

class ProcessContract : public ::testing::TestWithParam<Backend> {};

TEST_P(ProcessContract, RestartRunsTheHooksInOrderThenTheSameArguments) {
  std::string error;
  EXPECT_EQ(GetParam().run(Scenario::restart, error), (Lines{"before a", "before b", "restarted restart|x y|z"}));
  EXPECT_EQ(error, "");
}

TEST_P(ProcessContract, RestartThatCannotWorkIsRefusedBeforeAnyHook) {
  std::string error;
  EXPECT_EQ(GetParam().run(Scenario::refused, error), (Lines{"error", "running"}));
  EXPECT_EQ(error.rfind("Could not restart: ", 0), 0u) << error;
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
}

TEST_P(ProcessContract, FailedExecUndoesTheHooksAndTheProgramRunsOn) {
  std::string error;
  EXPECT_EQ(GetParam().run(Scenario::exec_fails, error),
            (Lines{"before a", "before b", "undo b", "undo a", "error", "running"}));
  EXPECT_NE(error.find("Exec format error"), std::string::npos) << error;
}

// The name generator makes the test names end in "fake" and "linux".
INSTANTIATE_TEST_SUITE_P(Backends, ProcessContract,
                         ::testing::Values(Backend{"fake", run_fake}, Backend{"linux", run_linux}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinuxProcess, NewImageInheritsNoDescriptorAndNoSignalMask) {
  // The "restart" scenario's new image reports whether the descriptor opened before the exec and
  // the blocked SIGUSR1 survived it.
  auto [out, rc] = qm::testing::run(quote(QM_RESTART_HELPER) + " restart 2>&1");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("inherited fd closed sigusr1 clear\n"), std::string::npos) << out;
}

// An update renames the new file over the executable: the restart starts the new file.
TEST(LinuxProcess, RestartStartsTheFileNowAtThePath) {
  TestDir dir("restart_update");
  const fs::path copy = dir / "helper";
  // The helper is copied so that the rename only replaces a copy inside the test's own directory.
  fs::copy_file(QM_RESTART_HELPER, copy);
  ::chmod(copy.c_str(), 0755);
  const fs::path next = dir / "next";
  // The replacing file is a shell script that echoes its arguments. It must print "update <path of
  // next>", the helper's original arguments.
  write_file(next, "#!/bin/sh\necho \"new image $*\"\n");
  ::chmod(next.c_str(), 0755);
  auto [out, rc] = qm::testing::run(quote(copy.string()) + " update " + quote(next.string()) + " 2>&1");
  EXPECT_EQ(rc, 0);
  // The hooks run first, and then the file now at the helper's path starts, not the old image.
  EXPECT_NE(out.find("before a\nbefore b\nnew image update " + next.string() + "\n"), std::string::npos) << out;
}

}  // namespace
