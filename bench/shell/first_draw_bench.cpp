// The main window's first draw of the home page in the real program (quillmoran-probe), a few rounds
// from a fresh home each: the page's own Paint Timing entry "first-contentful-paint" relative to its
// navigation start, and the program's start, the main window's map on the X server (seen by this
// process) and that first draw on one wall clock (the one the page's time origin uses). The window
// is made, its page's load begun and the window shown in one call on the main thread.
// Run under a desktop (scripts/desktop-env.sh): first_draw_bench <probe> [rounds=3]
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/program_probe.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void summary(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("  %-36s (not measured)\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-36s min %.1f  median %.1f  max %.1f ms\n", what, v.front(), v[v.size() / 2], v.back());
}

// The wall time at which a top-level window titled `title` is mapped, watched on a thread of its own.
class MapWatch {
 public:
  explicit MapWatch(std::string title) : title_(std::move(title)), d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
    thread_ = std::thread([this] {
      while (!stop_ && at_ < 0) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        if (!XPending(d_) && ::poll(&p, 1, 50) <= 0) continue;
        while (XPending(d_) && at_ < 0) {
          XEvent e;
          XNextEvent(d_, &e);
          if (e.type != MapNotify) continue;
          const double now = wall_ms();
          char* name = nullptr;
          if (XFetchName(d_, e.xmap.window, &name) && name) {
            if (title_ == name) at_ = now;
            XFree(name);
          }
        }
      }
    });
  }
  ~MapWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  double at() const { return at_; }  // negative until seen

 private:
  std::string title_;
  Display* d_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<double> at_{-1};
};

// The page's navigation start (wall clock, ms) and its first paints, once first-contentful-paint is there.
constexpr const char* kPaints = R"(
  const paints = {};
  for (const e of performance.getEntriesByType('paint')) paints[e.name] = e.startTime;
  return {origin: performance.timeOrigin, paints, page: location.pathname + location.hash};
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <quillmoran-probe> [rounds=3]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string probe = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  std::map<std::string, std::vector<double>> f;
  for (int round = 1; round <= rounds; ++round) {
    char tmpl[] = "/tmp/qm-first-draw-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    {
      qm::testing::ProgramRun p(dir / "run");
      MapWatch mapped("Quillmoran");
      const double started = wall_ms();
      p.start(probe);
      if (!p.wait_ready()) {
        std::printf("round %d: the program did not come up\n%s", round, p.err().c_str());
        return 1;
      }
      nlohmann::json got;
      qm::testing::pump_until(
          [&] {
            auto r = p.eval("main", kPaints);
            if (r.ok) got = r.value;
            return !r.ok || got["paints"].contains("first-contentful-paint");
          },
          std::chrono::seconds(10));
      if (!got.is_object() || !got["paints"].contains("first-contentful-paint")) {
        std::printf("round %d: no first-contentful-paint entry: %s\n", round, got.dump().c_str());
        return 1;
      }
      const double origin = got["origin"].get<double>();
      const double fcp = got["paints"]["first-contentful-paint"].get<double>();
      const double map = mapped.at() < 0 ? -1 : mapped.at() - started;
      f["nav"].push_back(origin - started);
      f["fcp"].push_back(fcp);
      f["total"].push_back(origin + fcp - started);
      if (map >= 0) f["map"].push_back(map), f["map_fcp"].push_back(origin + fcp - started - map);
      std::printf(
          "round %d (%s): start to window mapped %.1f ms, to navigation start %.1f ms, first contentful "
          "paint %.1f ms after it; start to first draw %.1f ms\n",
          round, got["page"].get<std::string>().c_str(), map, origin - started, fcp, origin + fcp - started);
      p.terminate();
      p.wait_exit(std::chrono::seconds(20));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::printf("summary of %d rounds:\n", rounds);
  summary("navigation start to first draw", f["fcp"]);
  summary("window mapped to first draw", f["map_fcp"]);
  summary("program start to window mapped", f["map"]);
  summary("program start to navigation start", f["nav"]);
  summary("program start to first draw", f["total"]);
  return 0;
}
