// Restarts itself once through the Linux process facility and reports on standard output.
//   restart_helper restart ARGS...       hooks "a" and "b", then the restart; the new image reports
//   restart_helper refused FILE          FILE (not executable) is the program to start
//   restart_helper exec_fails FILE       FILE (executable, not a program) is the program to start
//   restart_helper update FILE           FILE is renamed over the running executable first
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/os_fs.h"
#include "platform/linux/process_linux.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int report(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? "|" : "") + std::string(argv[i]);
  say("restarted " + std::to_string(::getpid()) + " " + args);
  const int fd = std::atoi(std::getenv("QM_RESTART_FD"));
  const bool fd_open = ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  say(std::string("inherited fd ") + (fd_open ? "open" : "closed") + " sigusr1 " +
      (sigismember(&now, SIGUSR1) ? "blocked" : "clear"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QM_RESTART_ROUND")) return report(argc, argv);
  if (argc < 2) return 2;
  const std::string scenario = argv[1];
  say("start " + std::to_string(::getpid()));

  qm::platform::linux_backend::ProcessOptions options;
  if ((scenario == "refused" || scenario == "exec_fails") && argc > 2) options.executable = argv[2];
  auto process = qm::platform::linux_backend::make_process(options);
  if (scenario == "update" && argc > 2) {
    auto exe = qm::running_executable_path();
    if (!exe || std::rename(argv[2], exe->c_str()) != 0) return 3;
  }

  // What the new image must not inherit: a descriptor without close-on-exec, a blocked signal.
  const int fd = ::open("/dev/null", O_RDONLY);
  ::setenv("QM_RESTART_FD", std::to_string(fd).c_str(), 1);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  ::setenv("QM_RESTART_ROUND", "1", 1);

  process->on_restart([] { say("before a"); }, [] { say("undo a"); });
  process->on_restart([] { say("before b"); }, [] { say("undo b"); });
  auto st = process->restart();
  say("error: " + (st ? std::string("none") : st.error().text()));
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  if (!sigismember(&now, SIGUSR1)) say("signal mask lost");
  say("running");
  return 0;
}
