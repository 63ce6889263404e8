// The real program, a few rounds from a fresh data folder each: time to "App setup complete" and to
// "All components initialized" (the line logged right before "ready" goes to the pages), measured
// on the monotonic clock as the lines arrive on its standard output; the hotkey pressed through
// XTest to "Recording started" (the capture stream is running); the memory of the program and its
// web processes (PSS of all and of the web processes alone, and distinct resident pages) with the
// main window shown and with both windows hidden (closed the way a window manager closes it); the
// CPU and wake-ups of the program and of its web processes, idle with the main window shown (its
// level meter running) on a silent microphone and then with pink noise played into it (the level
// of a quiet room), then idle and hidden over two windows one after the other (the first starts
// 5 s after the hiding, the second right after it). Over each idle window it counts, for every X
// window of the program (its top-level windows and its icon in the notification area), how often
// the window was drawn (damage reports), how many pixels each drawing covered (the rectangles of its
// drawing requests), and how often it was mapped or unmapped. The hidden figures are taken only
// once every top-level window of the program is unmapped: a close only hides the main window where
// a notification area holds the program's icon. Each round says whether the service was reachable
// (the standby connection's first attempt connected or failed).
// Run under a desktop with a notification area (scripts/desktop-env.sh, desktop_env_start_tray):
//   program_bench <program> [rounds=3] [idle seconds=60] [--no-hotkey] [--noise=PEAK] [--shown-only]
// PEAK: the pink noise's peak in full scale (default 0.003; 0 leaves the noisy window out), played
// with sox and paplay into the sink of the virtual microphone (QM_BENCH_SINK, default vmic_sink).
// --shown-only: each round ends after the shown figures (no close, no hidden figures).
// QM_BENCH_LOG: a path prefix; each round's program output goes to PREFIX-round-N.log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#undef None
#undef Status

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

// The program's standard output, read on a thread of its own; waits for a line by its text.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {
    reader_ = std::thread([this] {
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) {
        const auto now = Clock::now();
        std::lock_guard l(mu_);
        text_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = text_.find('\n', scanned_)) != std::string::npos; scanned_ = nl + 1)
          lines_.push_back({text_.substr(scanned_, nl - scanned_), now});
        cv_.notify_all();
      }
      std::lock_guard l(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Output() {
    reader_.join();
    ::close(fd_);
  }
  // The time of the first line at index `from` or later holding `what`; nothing on a time-out.
  std::optional<Clock::time_point> wait(const std::string& what, std::size_t from, std::chrono::seconds timeout) {
    std::unique_lock l(mu_);
    const auto deadline = Clock::now() + timeout;
    for (std::size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        if (eof_ || cv_.wait_until(l, deadline) == std::cv_status::timeout) return std::nullopt;
      }
      if (lines_[i].first.find(what) != std::string::npos) return lines_[i].second;
    }
  }
  // Which of whats the first line at index `from` or later holding one of them holds; -1 on a time-out.
  int first_of(const std::vector<std::string>& whats, std::size_t from, std::chrono::seconds timeout) {
    std::unique_lock l(mu_);
    const auto deadline = Clock::now() + timeout;
    for (std::size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        if (eof_ || cv_.wait_until(l, deadline) == std::cv_status::timeout) return -1;
      }
      for (std::size_t k = 0; k < whats.size(); ++k)
        if (lines_[i].first.find(whats[k]) != std::string::npos) return static_cast<int>(k);
    }
  }
  std::size_t count() {
    std::lock_guard l(mu_);
    return lines_.size();
  }
  void save(const std::string& path) {
    std::lock_guard l(mu_);
    std::ofstream(path) << text_;
  }

 private:
  int fd_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::size_t scanned_ = 0;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  bool eof_ = false;
};

struct Program {
  pid_t pid = 0;
  Clock::time_point started;
  std::unique_ptr<Output> out;
};

Program start(const std::string& program, const fs::path& home) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(1);
  Program r;
  r.started = Clock::now();
  r.pid = ::fork();
  if (r.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  r.out = std::make_unique<Output>(pipefd[0]);
  return r;
}

void stop(Program& r) {
  ::kill(r.pid, SIGKILL);
  ::waitpid(r.pid, nullptr, 0);
  r.out.reset();
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Top-level windows of the display whose name is `name`.
std::vector<Window> windows_named(Display* d, const std::string& name) {
  std::vector<Window> out;
  Window root_ret = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    char* title = nullptr;
    if (XFetchName(d, kids[i], &title) && title) {
      if (name == title) out.push_back(kids[i]);
      XFree(title);
    }
  }
  if (kids) XFree(kids);
  return out;
}

// Whether any of the windows is mapped (with no window manager, a mapped top-level is on screen).
bool any_mapped(Display* d, const std::vector<Window>& ws) {
  for (Window w : ws) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a) && a.map_state != IsUnmapped) return true;
  }
  return false;
}

// What a window manager sends when the user closes a window.
void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// The X windows of a process: those that carry its id (_NET_WM_PID, set by GDK on each of its
// top-level windows, the icon it embeds in a notification area included), anywhere in the tree.
struct ProgramWindow {
  Window id = 0;
  bool top = false;  // a child of the root window (else embedded, as the icon in the notification area)
  std::string name;
};

void windows_of(Display* d, Window w, pid_t pid, Atom pid_atom, bool top, std::vector<ProgramWindow>& out) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data) {
    if (n == 1 && format == 32 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      ProgramWindow p{w, top, ""};
      char* title = nullptr;
      if (XFetchName(d, w, &title) && title) {
        p.name = title;
        XFree(title);
      }
      out.push_back(p);
    }
    XFree(data);
  }
  Window root_ret = 0, parent = 0, *kids = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root_ret, &parent, &kids, &count)) return;
  for (unsigned i = 0; i < count; ++i) windows_of(d, kids[i], pid, pid_atom, w == DefaultRootWindow(d), out);
  if (kids) XFree(kids);
}

std::vector<ProgramWindow> program_windows(Display* d, pid_t pid) {
  std::vector<ProgramWindow> out;
  windows_of(d, DefaultRootWindow(d), pid, XInternAtom(d, "_NET_WM_PID", False), false, out);
  return out;
}

bool mapped(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state != IsUnmapped;
}

// The program's top-level windows that are mapped (its icon in the notification area aside).
std::vector<ProgramWindow> mapped_top_windows(Display* d, pid_t pid) {
  std::vector<ProgramWindow> out;
  for (const auto& w : program_windows(d, pid))
    if (w.top && mapped(d, w.id)) out.push_back(w);
  return out;
}

// On a connection of its own: how often each window of the program is drawn and mapped or
// unmapped, and how much of it each drawing covers. Two damage objects per window: one reporting
// only that the window went from undrawn to drawn (repaired at once, so that the next drawing
// reports again: the count of draws), and one reporting each rectangle that every drawing request
// touched (the area drawn). The first kind's report always names the whole window, whatever was
// drawn: it says when, never how much.
class DrawWatch {
 public:
  explicit DrawWatch(pid_t pid) : pid_(pid), display_(XOpenDisplay(nullptr)) {
    int error_base = 0;
    if (!display_ || !XDamageQueryExtension(display_, &damage_event_, &error_base)) {
      std::printf("  (no DAMAGE extension: windows are not watched)\n");
      return;
    }
    add_new_windows();
    thread_ = std::thread([this] { loop(); });
  }
  ~DrawWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  // Counts from zero, with the windows the program made since (a window is made when first shown).
  void reset() {
    std::unique_lock l(mu_);
    if (thread_.joinable()) {
      look_again_ = true;
      cv_.wait_for(l, std::chrono::seconds(2), [this] { return !look_again_; });
    }
    for (auto& [id, s] : seen_) s.counts = {};
  }
  // One line per window: its name, where it is, whether it is mapped now, and what it did since reset().
  std::string report(Display* d) {
    std::lock_guard l(mu_);
    std::string out;
    char line[320];
    for (const auto& [id, s] : seen_) {
      const Counts& c = s.counts;
      std::snprintf(line, sizeof line,
                    "    window 0x%lx %-14s %-9s %-8s drawn %5d times (%.0f pixels each, largest rectangle %dx%d of "
                    "%dx%d), mapped %d, unmapped %d\n",
                    id, ("\"" + s.window.name + "\"").c_str(), s.window.top ? "top-level" : "embedded",
                    mapped(d, id) ? "mapped" : "unmapped", c.draws, c.draws ? c.pixels / c.draws : 0.0, c.largest_w,
                    c.largest_h, s.width, s.height, c.maps, c.unmaps);
      out += line;
    }
    return out;
  }
  int draws_of_top_windows() {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& [id, s] : seen_)
      if (s.window.top) n += s.counts.draws;
    return n;
  }
  int draws_of(const std::string& name) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& [id, s] : seen_)
      if (s.window.name == name) n += s.counts.draws;
    return n;
  }
  // The pixels drawn per draw of the window named `name` since reset(); negative if it did not draw.
  double pixels_per_draw(const std::string& name) {
    std::lock_guard l(mu_);
    double pixels = 0;
    int draws = 0;
    for (const auto& [id, s] : seen_)
      if (s.window.name == name) pixels += s.counts.pixels, draws += s.counts.draws;
    return draws ? pixels / draws : -1;
  }

 private:
  struct Counts {
    int draws = 0, maps = 0, unmaps = 0;
    double pixels = 0;  // the rectangles of every drawing request, added up
    int largest_w = 0, largest_h = 0;
  };
  struct Seen {
    ProgramWindow window;
    Damage draws = 0, rectangles = 0;
    int width = 0, height = 0;
    Counts counts;
  };
  // On the watching thread (or before it starts): the connection is used by one thread only.
  void add_new_windows() {
    std::vector<std::pair<Window, Seen>> found;
    for (const auto& w : program_windows(display_, pid_)) {
      {
        std::lock_guard l(mu_);
        if (seen_.contains(w.id)) continue;
      }
      XWindowAttributes a{};
      if (!XGetWindowAttributes(display_, w.id, &a) || a.c_class == InputOnly) continue;  // nothing is drawn there
      Seen s;
      s.window = w;
      s.width = a.width;
      s.height = a.height;
      s.draws = XDamageCreate(display_, w.id, XDamageReportNonEmpty);
      s.rectangles = XDamageCreate(display_, w.id, XDamageReportRawRectangles);
      XSelectInput(display_, w.id, StructureNotifyMask);
      found.emplace_back(w.id, s);
    }
    XSync(display_, False);
    // A new damage object reports what the window shows at once: that is no drawing.
    std::set<Damage> fresh;
    for (const auto& [id, s] : found) fresh.insert({s.draws, s.rectangles});
    {
      std::lock_guard l(mu_);
      for (auto& [id, s] : found) seen_.emplace(id, s);
    }
    handle_pending(fresh);
  }
  void handle_pending(const std::set<Damage>& skip = {}) {
    while (XPending(display_)) {
      XEvent e{};
      XNextEvent(display_, &e);
      std::lock_guard l(mu_);
      if (e.type == damage_event_ + XDamageNotify) {
        const auto* de = reinterpret_cast<XDamageNotifyEvent*>(&e);
        const auto it = seen_.find(de->drawable);
        if (it == seen_.end()) continue;
        Seen& s = it->second;
        if (de->damage == s.draws) {
          XDamageSubtract(display_, de->damage, 0, 0);
          if (!skip.contains(de->damage)) ++s.counts.draws;
        } else if (de->damage == s.rectangles && !skip.contains(de->damage)) {
          s.counts.pixels += static_cast<double>(de->area.width) * de->area.height;
          if (de->area.width * de->area.height > s.counts.largest_w * s.counts.largest_h)
            s.counts.largest_w = de->area.width, s.counts.largest_h = de->area.height;
        }
      } else if (e.type == MapNotify) {
        if (auto it = seen_.find(e.xmap.window); it != seen_.end()) ++it->second.counts.maps;
      } else if (e.type == UnmapNotify) {
        if (auto it = seen_.find(e.xunmap.window); it != seen_.end()) ++it->second.counts.unmaps;
      } else if (e.type == ConfigureNotify) {
        if (auto it = seen_.find(e.xconfigure.window); it != seen_.end())
          it->second.width = e.xconfigure.width, it->second.height = e.xconfigure.height;
      }
    }
  }
  void loop() {
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    while (!stop_) {
      bool look = false;
      {
        std::lock_guard l(mu_);
        look = look_again_;
      }
      if (look) {
        add_new_windows();
        std::lock_guard l(mu_);
        look_again_ = false;
        cv_.notify_all();
      }
      handle_pending();
      ::poll(&p, 1, 100);
    }
  }
  pid_t pid_;
  Display* display_;
  int damage_event_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool look_again_ = false;
  std::map<Window, Seen> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pink noise of the given peak played into the virtual microphone until stop(); the player is a
// shell pipeline in a process group of its own.
class Noise {
 public:
  Noise(double peak, int seconds) {
    const char* sink = std::getenv("QM_BENCH_SINK");
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "sox -q -n -r 48000 -c 2 -b 16 -t wav - synth %d pinknoise vol %g | paplay -d %s",
                  seconds, peak, sink ? sink : "vmic_sink");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl("/bin/sh", "sh", "-c", cmd, nullptr);
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~Noise() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = 0;
};

// sox's "stat" figures of what a shell command writes as raw 48 kHz stereo 16-bit: peak (the larger
// of the maximum and minus the minimum) and RMS amplitude; negative when there were none.
std::pair<double, double> sound_figures(const std::string& raw_source) {
  const std::string cmd = raw_source + " | sox -t raw -r 48000 -e signed -b 16 -c 2 - -n stat 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {-1, -1};
  double max = -1, min = 1, rms = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::sscanf(line, "Maximum amplitude: %lf", &max);
    std::sscanf(line, "Minimum amplitude: %lf", &min);
    std::sscanf(line, "RMS     amplitude: %lf", &rms);
  }
  ::pclose(f);
  return {max < 0 ? -1 : std::max(max, -min), rms};
}

void keys(Display* d, bool down) {
  const KeySym order[] = {XK_Control_L, XK_Shift_L, XK_v};
  for (int i = 0; i < 3; ++i) {
    const KeySym k = down ? order[i] : order[2 - i];
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), down ? True : False, CurrentTime);
  }
  XFlush(d);
}

struct Memory {
  double pss_mib = 0, web_mib = 0, distinct_mib = 0;
  std::string detail;
};

Memory memory(pid_t root) {
  Memory m;
  long total = 0;
  std::set<std::uint64_t> frames;
  char line[160];
  for (pid_t p : family(root)) {
    const long pss = pss_kib(p);
    total += pss;
    if (comm(p).starts_with("WebKitWebProces")) m.web_mib += pss / 1024.0;
    resident_frames(p, frames);
    std::snprintf(line, sizeof line, "    %-20s pid %-7d PSS %6.1f MiB\n", comm(p).c_str(), p, pss / 1024.0);
    m.detail += line;
  }
  m.pss_mib = total / 1024.0;
  m.distinct_mib = static_cast<double>(frames.size()) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  return m;
}

// CPU seconds so far: the program's own process, its web processes, and the family in all.
struct FamilyCpu {
  double program = 0, web = 0, all = 0;
};

FamilyCpu family_cpu(pid_t root) {
  FamilyCpu c;
  for (pid_t p : family(root)) {
    const double s = cpu_seconds(p);
    c.all += s;
    if (p == root) c.program += s;
    if (comm(p).starts_with("WebKitWebProces")) c.web += s;
  }
  return c;
}

// What one thread used so far: seconds on the processor (the scheduler's own count) and wake-ups
// (its context switches).
struct ThreadUse {
  double cpu = 0;
  double wakeups = 0;
};

// Every thread of the family, keyed by process and thread name and thread id.
std::map<std::string, ThreadUse> thread_use(pid_t root) {
  std::map<std::string, ThreadUse> out;
  for (pid_t p : family(root)) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::string name;
      std::getline(std::ifstream(t.path() / "comm"), name);
      ThreadUse u;
      double ns = 0;
      if (!(std::ifstream(t.path() / "schedstat") >> ns)) continue;
      u.cpu = ns / 1e9;
      std::ifstream status(t.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos) u.wakeups += std::atof(line.c_str() + line.find(':') + 1);
      out[comm(p) + "/" + name + " " + t.path().filename().string()] = u;
    }
  }
  return out;
}

struct Idle {
  double all = 0, program = 0, web = 0, wakeups = 0;  // % of one core; wake-ups a second
  int top_draws = 0;                                  // damage reports of the top-level windows
  double main_draws = -1, main_pixels = -1;           // the main window's draws, and pixels per draw
};

// The family's use over `seconds` of idle time, with its busiest threads printed and, when watched,
// what each of its windows did meanwhile.
Idle idle_window(pid_t root, int seconds_asked, const char* what, DrawWatch* watch = nullptr, Display* d = nullptr) {
  if (watch) watch->reset();
  const FamilyCpu before = family_cpu(root);
  const auto threads_before = thread_use(root);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds_asked));
  const double seconds = ms_between(t0, Clock::now()) / 1000.0;
  const FamilyCpu after = family_cpu(root);
  Idle u;
  u.all = 100.0 * (after.all - before.all) / seconds;
  u.program = 100.0 * (after.program - before.program) / seconds;
  u.web = 100.0 * (after.web - before.web) / seconds;
  // Threads that came or went meanwhile count from zero or not at all.
  std::vector<std::tuple<double, double, std::string>> busy;
  for (const auto& [name, now] : thread_use(root)) {
    const auto it = threads_before.find(name);
    const ThreadUse from = it == threads_before.end() ? ThreadUse{} : it->second;
    u.wakeups += (now.wakeups - from.wakeups) / seconds;
    if (now.cpu > from.cpu || now.wakeups > from.wakeups)
      busy.emplace_back(100.0 * (now.cpu - from.cpu) / seconds, (now.wakeups - from.wakeups) / seconds, name);
  }
  std::printf(
      "  idle CPU (%s) over %d s: %.3f %% of one core (the program %.3f %%, web processes %.3f %%), %.1f wake-ups a "
      "second; busiest threads:\n",
      what, seconds_asked, u.all, u.program, u.web, u.wakeups);
  std::sort(busy.rbegin(), busy.rend());
  for (std::size_t i = 0; i < busy.size() && i < 12; ++i)
    std::printf("    %6.3f %% %6.2f/s  %s\n", std::get<0>(busy[i]), std::get<1>(busy[i]), std::get<2>(busy[i]).c_str());
  if (watch) {
    u.top_draws = watch->draws_of_top_windows();
    u.main_pixels = watch->pixels_per_draw("Quillmoran");
    u.main_draws = watch->draws_of("Quillmoran");
    std::printf("  the program's windows meanwhile:\n%s", watch->report(d).c_str());
  }
  return u;
}

void summary(const char* what, std::vector<double> v, const char* unit, int decimals) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) {
    std::printf("  %-34s (not measured)\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-34s min %.*f  median %.*f  max %.*f %s\n", what, decimals, v.front(), decimals, v[v.size() / 2],
              decimals, v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <program> [rounds=3] [idle seconds=60] [--no-hotkey] [--noise=PEAK] [--shown-only]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured, also into a file
  const std::string program = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int idle = argc > 3 ? std::max(1, std::atoi(argv[3])) : 60;
  bool no_hotkey = false, shown_only = false;
  double noise_peak = 0.003;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-hotkey") no_hotkey = true;
    if (a == "--shown-only") shown_only = true;
    if (a.starts_with("--noise=")) noise_peak = std::atof(a.c_str() + 8);
  }
  const char* log_prefix = std::getenv("QM_BENCH_LOG");
  // A window of the program may go away while it is looked at: such errors are no reason to stop.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display (run under scripts/desktop-env.sh)\n");
    return 2;
  }
  if (noise_peak > 0) {
    char made[160];
    std::snprintf(made, sizeof made, "sox -q -n -r 48000 -c 2 -b 16 -t raw - synth 20 pinknoise vol %g", noise_peak);
    const auto [peak, rms] = sound_figures(made);
    std::printf("pink noise asked at a peak of %g of full scale: sox makes a peak of %.6f, RMS %.6f (20 s)\n",
                noise_peak, peak, rms);
  }

  std::map<std::string, std::vector<double>> f;
  auto shown_figures = [&](const char* key, const Idle* u) {
    const std::string k = key;
    f[k].push_back(u ? u->all : -1);
    f[k + "_program"].push_back(u ? u->program : -1);
    f[k + "_web"].push_back(u ? u->web : -1);
    f["wakeups" + k.substr(3)].push_back(u ? u->wakeups : -1);
    f["draws" + k.substr(3)].push_back(u ? u->main_draws : -1);
    f["pixels" + k.substr(3)].push_back(u ? u->main_pixels : -1);
  };
  for (int round = 1; round <= rounds; ++round) {
    char tmpl[] = "/tmp/qm-bench-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    Program r = start(program, home);
    const auto setup = r.out->wait("] App setup complete", 0, std::chrono::seconds(30));
    const auto ready = r.out->wait("] All components initialized", 0, std::chrono::seconds(30));
    f["setup"].push_back(setup ? ms_between(r.started, *setup) : -1);
    f["ready"].push_back(ready ? ms_between(r.started, *ready) : -1);
    std::printf("round %d: App setup complete %.0f ms, ready %.0f ms\n", round, f["setup"].back(), f["ready"].back());
    const int service =
        r.out->first_of({"] WS keepalive: connected", "] WS keepalive: connect failed"}, 0, std::chrono::seconds(20));
    std::printf("  service: %s\n", service == 0 ? "reachable" : service == 1 ? "unreachable" : "(no attempt seen)");

    // Let both pages load and settle, then one press of the hotkey.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    DrawWatch watch(r.pid);
    std::printf("  the program's windows:\n%s", watch.report(display).c_str());
    const std::size_t from = r.out->count();
    if (no_hotkey) {
      f["hotkey"].push_back(-1);
    } else {
      keys(display, true);
      const auto pressed = Clock::now();
      const auto capture = r.out->wait("] Recording started", from, std::chrono::seconds(5));
      f["hotkey"].push_back(capture ? ms_between(pressed, *capture) : -1);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      keys(display, false);
      std::printf("  hotkey press to capture running: %.1f ms\n", f["hotkey"].back());
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // The dictation's overlay hides once the dictation has ended (with the service unreachable, once
    // its session is given up, about 5 s after the release): the idle figures start after that.
    const auto hiding = Clock::now();
    auto others = [&] {
      auto ws = mapped_top_windows(display, r.pid);
      std::erase_if(ws, [](const ProgramWindow& w) { return w.name == "Quillmoran"; });
      return ws;
    };
    while (!others().empty() && Clock::now() - hiding < std::chrono::seconds(40))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (const auto left = others(); !left.empty())
      std::printf("  window \"%s\" still mapped 40 s after the dictation\n", left.front().name.c_str());
    else
      std::printf("  no window but the main one mapped %.1f s after the dictation's 4 s\n",
                  ms_between(hiding, Clock::now()) / 1000);

    const Memory shown = memory(r.pid);
    f["pss_shown"].push_back(shown.pss_mib);
    f["web_shown"].push_back(shown.web_mib);
    f["distinct_shown"].push_back(shown.distinct_mib);
    std::printf("  main shown: PSS %.1f MiB, distinct resident %.1f MiB\n%s", shown.pss_mib, shown.distinct_mib,
                shown.detail.c_str());

    // Idle with the main window shown: its home page runs the level meter ("mic_level" every 80 ms),
    // first on the silent microphone, then with pink noise played into it.
    const auto mains = windows_named(display, "Quillmoran");
    if (any_mapped(display, mains)) {
      const Idle u = idle_window(r.pid, idle, "main window shown", &watch, display);
      shown_figures("cpu_shown", &u);
      if (noise_peak > 0) {
        Noise noise(noise_peak, idle + 30);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto [peak, rms] =
            sound_figures("timeout 2 parec --raw --format=s16le --rate=48000 --channels=2 2>/dev/null");
        std::printf("  noise at the microphone (the default source, 2 s): peak %.6f, RMS %.6f\n", peak, rms);
        const Idle n = idle_window(r.pid, idle, "main window shown, pink noise in the microphone", &watch, display);
        std::printf("  the player %s to the end of the window\n",
                    noise.running() ? "played" : "HAD STOPPED before the end");
        noise.stop();
        shown_figures("cpu_noise", &n);
        f["noise_ratio"].push_back(u.all > 0 ? n.all / u.all : -1);
        std::printf("  shown, noise against silent: %.2f times\n", f["noise_ratio"].back());
        std::this_thread::sleep_for(std::chrono::seconds(2));
      }
    } else {
      std::printf("  the main window is not mapped: no shown idle figures\n");
      shown_figures("cpu_shown", nullptr);
    }
    if (noise_peak > 0 && f["cpu_noise"].size() < f["cpu_shown"].size()) {
      shown_figures("cpu_noise", nullptr);
      f["noise_ratio"].push_back(-1);
    }
    if (shown_only) {
      if (log_prefix) r.out->save(std::string(log_prefix) + "-round-" + std::to_string(round) + ".log");
      stop(r);
      std::error_code ec;
      fs::remove_all(home, ec);
      continue;
    }

    for (Window w : mains) close_window(display, w);
    bool withdrawn = false;
    for (int i = 0; i < 50 && !withdrawn; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      withdrawn = mapped_top_windows(display, r.pid).empty();
    }
    if (withdrawn) {
      std::printf("  every top-level window of the program withdrawn after the close\n");
    } else {
      std::printf("  STILL MAPPED after the close (no notification area?): no hidden figures\n");
      for (const auto& w : mapped_top_windows(display, r.pid))
        std::printf("    window 0x%lx \"%s\"\n", w.id, w.name.c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (withdrawn) {
      const Memory hidden = memory(r.pid);
      f["pss_hidden"].push_back(hidden.pss_mib);
      f["web_hidden"].push_back(hidden.web_mib);
      f["distinct_hidden"].push_back(hidden.distinct_mib);
      std::printf("  windows hidden: PSS %.1f MiB, distinct resident %.1f MiB\n%s", hidden.pss_mib, hidden.distinct_mib,
                  hidden.detail.c_str());
    } else {
      for (const char* k : {"pss_hidden", "web_hidden", "distinct_hidden"}) f[k].push_back(-1);
    }

    // Two windows of idle time: the first right after the windows were hidden, the second once
    // what the hiding set off (collections, helper threads ending) is over.
    for (const char* window : {"", "_steady"}) {
      if (!withdrawn) {
        for (const char* k : {"cpu", "cpu_program", "cpu_web", "wakeups", "top_draws"})
          f[k + std::string(window)].push_back(-1);
        continue;
      }
      const Idle u = idle_window(r.pid, idle, *window ? "hidden, the minute after" : "hidden", &watch, display);
      f[std::string("cpu") + window].push_back(u.all);
      f[std::string("cpu_program") + window].push_back(u.program);
      f[std::string("cpu_web") + window].push_back(u.web);
      f[std::string("wakeups") + window].push_back(u.wakeups);
      f[std::string("top_draws") + window].push_back(u.top_draws);
      if (u.top_draws > 0 || !mapped_top_windows(display, r.pid).empty())
        std::printf("  A TOP-LEVEL WINDOW DREW OR WAS MAPPED while hidden (see the windows above)\n");
    }
    if (log_prefix) r.out->save(std::string(log_prefix) + "-round-" + std::to_string(round) + ".log");
    stop(r);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  XCloseDisplay(display);

  std::printf("summary of %d rounds:\n", rounds);
  summary("start to App setup complete", f["setup"], "ms", 0);
  summary("start to ready", f["ready"], "ms", 0);
  summary("hotkey press to capture running", f["hotkey"], "ms", 1);
  summary("PSS, main window shown", f["pss_shown"], "MiB", 1);
  summary("PSS, windows hidden", f["pss_hidden"], "MiB", 1);
  summary("PSS of web processes, main shown", f["web_shown"], "MiB", 1);
  summary("PSS of web processes, hidden", f["web_hidden"], "MiB", 1);
  summary("distinct resident, main shown", f["distinct_shown"], "MiB", 1);
  summary("distinct resident, windows hidden", f["distinct_hidden"], "MiB", 1);
  summary("idle CPU, main shown", f["cpu_shown"], "% of a core", 3);
  summary("  the program", f["cpu_shown_program"], "% of a core", 3);
  summary("  its web processes", f["cpu_shown_web"], "% of a core", 3);
  summary("idle wake-ups, main shown", f["wakeups_shown"], "a second", 1);
  summary("main window drawn, main shown", f["draws_shown"], "times", 0);
  summary("  pixels per draw", f["pixels_shown"], "", 0);
  if (noise_peak > 0) {
    summary("idle CPU, main shown, noise", f["cpu_noise"], "% of a core", 3);
    summary("  the program", f["cpu_noise_program"], "% of a core", 3);
    summary("  its web processes", f["cpu_noise_web"], "% of a core", 3);
    summary("idle wake-ups, main shown, noise", f["wakeups_noise"], "a second", 1);
    summary("main window drawn, noise", f["draws_noise"], "times", 0);
    summary("  pixels per draw", f["pixels_noise"], "", 0);
    summary("shown, noise against silent", f["noise_ratio"], "times", 2);
  }
  summary("idle CPU, windows hidden", f["cpu"], "% of a core", 3);
  summary("  the program", f["cpu_program"], "% of a core", 3);
  summary("  its web processes", f["cpu_web"], "% of a core", 3);
  summary("idle wake-ups, windows hidden", f["wakeups"], "a second", 1);
  summary("top-level draws, windows hidden", f["top_draws"], "", 0);
  summary("idle CPU, the next window", f["cpu_steady"], "% of a core", 3);
  summary("  the program", f["cpu_program_steady"], "% of a core", 3);
  summary("  its web processes", f["cpu_web_steady"], "% of a core", 3);
  summary("idle wake-ups, the next window", f["wakeups_steady"], "a second", 1);
  summary("top-level draws, the next window", f["top_draws_steady"], "", 0);
  return 0;
}
