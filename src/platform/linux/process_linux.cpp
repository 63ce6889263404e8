/*
 * Restarts the program in place by replacing the process image with execv. LinuxProcess settles
 * the executable and the arguments once, when it is made. on_restart adds pairs of hooks under a
 * mutex. restart copies the hooks, checks the executable, runs every before hook in order, marks
 * descriptors close-on-exec, clears the signal mask and execs. Only when execv returns, which
 * means it failed, is the mask restored and the failure hooks run in reverse order before the
 * error comes back.
 */
#include "platform/linux/process_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/os_fs.h"
#include "platform/linux/proc_self.h"

namespace qm::platform::linux_backend {
namespace {

constexpr const char* kSelfExe = "/proc/self/exe";

// Every descriptor above standard error closes in the new image: connections to the X server, the
// bus and the sound server, listening sockets and files must not outlive this one.
void close_on_exec_above_stderr() {
  // /proc/self/fd lists the open descriptors. If it cannot be opened, no descriptor is marked.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which do not parse wholly as numbers, the three standard streams, and
    // the listing's own descriptor, which closedir closes anyway.
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

// The executable to start: the given one, the one recorded at start, or the running image.
Result<std::string> pick_executable(const std::optional<std::filesystem::path>& given,
                                    const std::optional<std::filesystem::path>& recorded) {
  const std::string path = given ? given->string() : recorded ? recorded->string() : std::string(kSelfExe);
  struct stat st {};
  int err = 0;
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    // A path that exists but is not a regular file, such as a directory, is reported as EACCES.
    err = EACCES;
  } else if (::access(path.c_str(), X_OK) != 0) {
    err = errno;
  }
  // The fallback is taken only when the recorded path has vanished (ENOENT or ENOTDIR). A given
  // path that fails, or a recorded one that exists but cannot run, is reported as an error.
  if (err == 0) return path;
  // The recorded file is gone: the running image itself.
  if (!given && recorded && (err == ENOENT || err == ENOTDIR) && ::access(kSelfExe, X_OK) == 0)
    return std::string(kSelfExe);
  return Error("Could not restart: " + path + ": " + os_error_text(err));
}

class LinuxProcess final : public Process {
 public:
  explicit LinuxProcess(ProcessOptions options) : given_(std::move(options.executable)) {
    if (!given_) {
      if (auto exe = running_executable_path()) recorded_ = *exe;
    }
    // Without argv in the options, the process's own arguments are used. If those are empty too,
    // argv[0] becomes the executable path, so execv always gets at least one argument.
    argv_ = options.argv ? std::move(*options.argv) : own_arguments();
    if (argv_.empty()) argv_.push_back(given_ ? given_->string() : recorded_ ? recorded_->string() : kSelfExe);
  }

  void on_restart(std::function<void()> before, std::function<void()> if_failed) override {
    std::lock_guard lock(mu_);
    hooks_.emplace_back(std::move(before), std::move(if_failed));
  }

  Status restart() override {
    std::vector<std::pair<std::function<void()>, std::function<void()>>> hooks;
    {
      std::lock_guard lock(mu_);
      // The hooks are copied, so they run without the lock held and a hook may call on_restart
      // without deadlocking.
      hooks = hooks_;
    }
    auto exe = pick_executable(given_, recorded_);
    // A missing executable fails before any hook runs, so nothing needs undoing.
    if (!exe) return exe.error();

    for (auto& [before, _] : hooks)
      if (before) before();

    std::vector<char*> argv;
    for (auto& a : argv_) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Buffered stdio output would vanish with the old image, so it is written out first.
    std::fflush(nullptr);
    close_on_exec_above_stderr();
    // The new image starts with no signal blocked, whatever this thread had.
    sigset_t none, old;
    sigemptyset(&none);
    // The old mask is kept, so the thread gets its own mask back if execv fails.
    pthread_sigmask(SIG_SETMASK, &none, &old);
    ::execv(exe->c_str(), argv.data());
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // The failure hooks run in reverse order of registration: for hooks registered as A then B,
    // B's runs before A's.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
      if (it->second) it->second();
    return Error("Could not restart: " + *exe + ": " + os_error_text(err));
  }

 private:
  std::optional<std::filesystem::path> given_;
  std::optional<std::filesystem::path> recorded_;
  std::vector<std::string> argv_;
  std::mutex mu_;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> hooks_;
};

}  // namespace

std::shared_ptr<Process> make_process(ProcessOptions options) {
  return std::make_shared<LinuxProcess>(std::move(options));
}

}  // namespace qm::platform::linux_backend
