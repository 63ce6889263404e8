// The real shell's heap while it sends events to both pages: what it makes for an event is given
// back once the page has it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "context/app_context.h"
#include "context/asset_server.h"
#include "core/overlay_precreate.h"
#include "fixtures/eventually.h"
#include "platform/linux/web_shell_gtk.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

const qm::context::EmbeddedAssetMap& qm_test_assets();

namespace {

using namespace std::chrono_literals;
using qm::platform::CommandCall;
using qm::platform::CommandReply;
using qm::platform::linux_gtk::WebShellGtk;
using json = nlohmann::json;

// Bytes the process holds from its allocator: AddressSanitizer's count when it replaces malloc,
// glibc's otherwise.
std::size_t live_heap() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class EventHeap : public ::testing::Test {
 protected:
  WebShellGtk shell;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> ready;  // pages that reported

  template <class F>
  auto on_main(F f) -> decltype(f()) {
    using R = decltype(f());
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    shell.post([p, f]() mutable { p->set_value(f()); });
    return fut.get();
  }

  // The events named "tick" the window's page has counted; -1 when it cannot be asked.
  long ticks(const std::string& label) {
    auto p = std::make_shared<std::promise<long>>();
    auto fut = p->get_future();
    shell.post([&, p, label] {
      shell.evaluate(label, "return window.__QM_TICKS__ || 0", [p](qm::Result<std::string> r) {
        const json v = r ? json::parse(*r, nullptr, false) : json();
        p->set_value(v.is_number_integer() ? v.get<long>() : -1);
      });
    });
    return fut.wait_for(10s) == std::future_status::ready ? fut.get() : -1;
  }

  // Sends count ticks to every window, a batch at a time, each batch counted by both pages before
  // the next; false when a page falls behind.
  bool send_ticks(long count, long& sent) {
    constexpr long kBatch = 500;
    for (long done = 0; done < count;) {
      const long n = std::min(kBatch, count - done);
      for (long i = 0; i < n; ++i)
        if (!shell.emit_all("tick", json(0.25 + 0.001 * static_cast<double>(i % 100)))) return false;
      done += n;
      sent += n;
      for (const char* label : {"main", "recording"})
        if (!qm::testing::eventually([&] { return ticks(label) == sent; }, 60s, 20ms)) {
          ADD_FAILURE() << label << " counted " << ticks(label) << " of " << sent << " events";
          return false;
        }
    }
    return true;
  }

  void run(const std::function<void()>& scenario) {
    const auto ctx = qm::context::build_generated_context();
    qm::platform::ShellConfig c = ctx.shell_config();
    c.assets = std::make_shared<qm::context::AssetServer>(qm_test_assets(), ctx.config.security.csp);
    c.app_identifier = "";
    c.commands = [this](const CommandCall& call, CommandReply reply) {
      if (call.name == "page_ready") {
        std::lock_guard lock(mu);
        ready.insert(call.args.value("page", ""));
        cv.notify_all();
      }
      reply(json(nullptr));
    };
    qm::platform::WindowOptions main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Test main window";
    main.width = 400;
    main.height = 300;
    c.windows = {main};
    std::thread worker;
    c.setup = [&](qm::platform::WebShell& s) -> qm::Status {
      if (auto st = qm::core::precreate_recording_window(s); !st) return st;
      worker = std::thread([&] {
        struct Quit {
          WebShellGtk& s;
          ~Quit() { s.quit(0); }
        } quit{shell};
        {
          std::unique_lock lock(mu);
          ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ready.size() == 2; })) << "a page never reported";
        }
        scenario();
      });
      return {};
    };
    auto r = shell.run(std::move(c));
    if (worker.joinable()) worker.join();
    ASSERT_TRUE(r) << r.error().text();
  }
};

// An event whose call arguments were kept would hold 150 to 200 bytes in each view: 3 to 4 MB
// here. The bound leaves room for the toolkit's and WebKit's own caches settling meanwhile.
TEST_F(EventHeap, ThousandsOfEventsToBothPagesLeaveTheHeapWhereItWas) {
  run([&] {
    long sent = 0;
    ASSERT_TRUE(send_ticks(1000, sent));  // caches and queues at their working size
    std::this_thread::sleep_for(500ms);
    const std::size_t before = on_main([] { return live_heap(); });
    constexpr long kEvents = 10000;
    ASSERT_TRUE(send_ticks(kEvents, sent));
    std::this_thread::sleep_for(500ms);
    const std::size_t after = on_main([] { return live_heap(); });
    const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
    std::printf("live heap %zu -> %zu B (%+lld B, %.1f B per event and view)\n", before, after, grown,
                static_cast<double>(grown) / (2.0 * kEvents));
    EXPECT_LT(grown, 1000 * 1000) << "the heap grew by " << grown << " B over " << kEvents << " events";
  });
}

}  // namespace
