// Starts the real quillmoran-devservice on a free port with a data folder of the test's own, and
// reads its log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_dir.h"

// Passed to posix_spawn, so the service gets the test's environment.
extern char** environ;

namespace qm::test {

class DevService {
 public:
  DevService(std::filesystem::path data_dir, std::vector<std::string> args = {}) : data_dir_(std::move(data_dir)) {
    // Each start in the process gets its own log next to the data folder: "data" gives data.log.1,
    // then data.log.2 on a restart.
    log_path_ = data_dir_.parent_path() / (data_dir_.filename().string() + ".log." + std::to_string(++runs()));
    std::vector<std::string> argv = {QM_DEVSERVICE_BIN, "--port", "0", "--data-dir", data_dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // cargv points into argv's strings, so argv must outlive the spawn call.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // If the spawn fails, pid_ stays -1 and running() is false, but the log is still polled until
    // the 30 s run out.
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // If the listening line never shows, port_ stays 0 and running() is false.
    if (auto m = wait_log(R"(listening on https://localhost:(\d+))", std::chrono::seconds(30)))
      port_ = static_cast<unsigned short>(std::stoi(*m));
  }
  ~DevService() { stop(); }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  bool running() const { return pid_ > 0 && port_ != 0; }
  unsigned short port() const { return port_; }
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  std::filesystem::path ca_pem() const { return data_dir_ / "ca.pem"; }
  std::string log() const { return testing::read_file(log_path_); }

  // The first group of the first log line matching `pattern` after `from` lines, once it shows.
  std::optional<std::string> wait_log(const std::string& pattern, std::chrono::milliseconds timeout,
                                      std::size_t skip_matches = 0) const {
    // Rereads the whole log every 20 ms and skips the first skip_matches matches, counting matches
    // rather than lines. It returns group 1, or the whole match when the pattern has no group. The
    // do-while checks at least once, even with a zero timeout.
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      const std::string text = log();
      std::size_t seen = 0;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        if (seen++ == skip_matches) return it->size() > 1 ? (*it)[1].str() : it->str();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // SIGTERM and wait: the exit status (-1 when it did not exit normally).
  int stop() {
    // Repeat calls and the destructor return the status saved by the first stop. It is -1 when the
    // service never started.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

 private:
  // A function-local static, so one counter is shared by every DevService in the process.
  static int& runs() {
    static int n = 0;
    return n;
  }
  std::filesystem::path data_dir_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  int status_ = -1;
};

}  // namespace qm::test
