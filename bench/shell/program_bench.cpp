// The real program from its start: time to "App setup complete" and to "All components initialized"
// (the line logged right before "ready" goes to the pages), measured on the monotonic clock as the
// lines arrive on its standard output; then, idle with both windows hidden, the memory of the
// program and its web processes (PSS, and distinct resident pages) and their CPU over a window.
// Run under a desktop (scripts/desktop-env.sh): program_bench <program> [runs] [idle seconds]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The program and every process below it.
std::vector<pid_t> family(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::ifstream in("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(out[i]) + "/children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

std::string comm(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

long pss_kib(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
  return 0;
}

// Resident pages of the process, by physical frame (needs root for the frame numbers); only the
// mappings with resident pages are read, a chunk at a time (reserved ranges can be huge).
void resident_frames(pid_t p, std::set<std::uint64_t>& frames) {
  std::ifstream smaps("/proc/" + std::to_string(p) + "/smaps");
  const int pm = ::open(("/proc/" + std::to_string(p) + "/pagemap").c_str(), O_RDONLY);
  if (pm < 0) return;
  const unsigned long page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
  std::vector<std::pair<unsigned long, unsigned long>> ranges;
  unsigned long lo = 0, hi = 0;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
      lo = a, hi = b;
    } else if (line.starts_with("Rss:") && std::atol(line.c_str() + 4) > 0) {
      ranges.emplace_back(lo, hi);
    }
  }
  std::vector<std::uint64_t> entries(1 << 16);
  for (auto [from, to] : ranges) {
    for (unsigned long at = from; at < to;) {
      const std::size_t count = std::min<std::size_t>(entries.size(), (to - at) / page);
      const ssize_t n = ::pread(pm, entries.data(), count * 8, static_cast<off_t>(at / page * 8));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n / 8; ++i)
        if ((entries[i] >> 63) & 1) frames.insert(entries[i] & ((1ULL << 55) - 1));
      at += count * page;
    }
  }
  ::close(pm);
}

double cpu_seconds(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (rest >> f) fields.push_back(f);
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
  double setup_ms = -1, ready_ms = -1;
  pid_t pid = 0;
  int out_fd = -1;
};

Run start(const std::string& program, const fs::path& home) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(1);
  Run r;
  const auto t0 = Clock::now();
  r.pid = ::fork();
  if (r.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  r.out_fd = pipefd[0];
  std::string buf;
  char chunk[4096];
  // The background start-up may finish before the hook does: wait for both lines.
  while (r.ready_ms < 0 || r.setup_ms < 0) {
    const ssize_t n = ::read(r.out_fd, chunk, sizeof chunk);
    if (n <= 0) break;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    buf.append(chunk, static_cast<std::size_t>(n));
    if (r.setup_ms < 0 && buf.find("] App setup complete") != std::string::npos) r.setup_ms = ms;
    if (r.ready_ms < 0 && buf.find("] All components initialized") != std::string::npos) r.ready_ms = ms;
  }
  // Keep draining its output so that it never blocks on a full pipe.
  std::thread([fd = r.out_fd] {
    char c[4096];
    while (::read(fd, c, sizeof c) > 0) {
    }
  }).detach();
  return r;
}

void stop(Run& r) {
  ::kill(r.pid, SIGKILL);
  ::waitpid(r.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [runs=5] [idle seconds=20]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 20;
  char tmpl[] = "/tmp/qm-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);

  std::vector<double> setup, ready;
  for (int i = 0; i < runs; ++i) {
    Run r = start(program, home);
    setup.push_back(r.setup_ms);
    ready.push_back(r.ready_ms);
    std::printf("run %d: App setup complete %.0f ms, ready %.0f ms\n", i + 1, r.setup_ms, r.ready_ms);
    if (i + 1 < runs) stop(r);
    if (i + 1 < runs) continue;

    // Idle: hide main (the overlay is hidden already), let the web processes settle.
    std::system("xdotool search --onlyvisible --name '^Quillmoran$' windowunmap >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    long total_pss = 0;
    std::set<std::uint64_t> frames;
    for (pid_t p : family(r.pid)) {
      const long pss = pss_kib(p);
      total_pss += pss;
      resident_frames(p, frames);
      std::printf("  %-20s pid %d  PSS %6.1f MiB\n", comm(p).c_str(), p, pss / 1024.0);
    }
    std::printf("idle memory: PSS %.1f MiB, distinct resident pages %.1f MiB\n", total_pss / 1024.0,
                frames.size() * ::sysconf(_SC_PAGESIZE) / 1048576.0);
    double before = 0;
    const auto procs = family(r.pid);
    for (pid_t p : procs) before += cpu_seconds(p);
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    double after = 0;
    for (pid_t p : procs) after += cpu_seconds(p);
    std::printf("idle CPU over %d s: %.3f %% of one core\n", idle, 100.0 * (after - before) / idle);
    stop(r);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("median of %d: App setup complete %.0f ms, ready %.0f ms\n", runs, median(setup), median(ready));
  fs::remove_all(home);
  return 0;
}
