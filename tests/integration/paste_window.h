// The GTK paste fixture program (an entry in a window), spoken to line by line over pipes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace qm::integration {

class PasteWindow {
 public:
  PasteWindow() = default;
  PasteWindow(const PasteWindow&) = delete;
  PasteWindow& operator=(const PasteWindow&) = delete;
  // Closing to_ first gives the child end-of-file on its standard input before SIGTERM, and
  // waitpid then reaps it. pid_ stays -1 when start was never called or fork failed, so no process
  // is signalled.
  ~PasteWindow() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the program and waits for "READY <window id>".
  bool start(const char* program) {
    int in[2], out[2];
    // in carries commands to the child's standard input, and out carries its standard output back.
    if (pipe(in) || pipe(out)) return false;
    pid_ = fork();
    // fork returned 0, so this is the child: dup2 puts the pipe ends on descriptors 0 and 1.
    // _exit(127) runs only when execl fails, without running the parent's atexit handlers or
    // flushing its stdio buffers.
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(program, program, static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent closes the child's ends so that a read on from_ sees end-of-file once the child
    // exits.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto ready = line(std::chrono::seconds(10));
    // For "READY 4194305", substr(6) skips "READY " and window_ becomes "4194305".
    if (!ready || ready->rfind("READY ", 0) != 0) return false;
    window_ = ready->substr(6);
    return true;
  }

  std::optional<std::string> ask(const std::string& cmd, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    const std::string c = cmd + "\n";
    // A failed or partial write gives nullopt, and no answer is read.
    if (write(to_, c.data(), c.size()) != static_cast<ssize_t>(c.size())) return std::nullopt;
    return line(t);
  }

  std::optional<std::string> entry_text() {
    auto l = ask("text");
    if (!l || l->rfind("TEXT ", 0) != 0) return std::nullopt;
    // "TEXT hello" gives "hello", and a bare "TEXT " gives an empty string.
    return l->substr(5);
  }

  const std::string& window() const { return window_; }

 private:
  // Returns the first complete line in buf_ without its newline. Bytes after it stay in buf_, so
  // lines that arrive in one read are returned in order by later calls. The deadline is fixed
  // once, on the steady clock.
  std::optional<std::string> line(std::chrono::milliseconds t) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // On a timeout or a poll error the loop recomputes the time left, and it returns nullopt
      // once that time reaches zero.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = read(from_, b, sizeof b);
      // A read of 0 means the child closed its output. Any partial line stays in buf_ and is not
      // returned.
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_, window_;
};

}  // namespace qm::integration
