// The real 10 s ready deadline: a service that pings every second but never says ready.
#include <gtest/gtest.h>

#include "common/log.h"
#include "stream_harness.h"

namespace qm::core::test {
namespace {

TEST(ReadyDeadline, PingsDoNotExtendTheTenSecondWait) {
  EngineTimings t = fast_timings();
  t.ready_deadline = EngineTimings{}.ready_deadline;  // the real value
  ASSERT_EQ(t.ready_deadline, std::chrono::milliseconds(10000));
  set_timings(t);
  testing::WsTestService service;
  testing::ServiceScript sc;
  sc.on_start = testing::ServiceScript::OnStart::pings_no_ready;
  sc.ping_every = 1000ms;
  service.set_script(sc);
  set_ws_endpoint(service.endpoint());
  log::get(log::kApp)->set_level(spdlog::level::debug);
  log::Capture capture;
  StreamDriver driver;
  const auto t0 = std::chrono::steady_clock::now();
  auto s = driver.start(buffer_with(tone(1600)), 16000);
  ASSERT_TRUE(eventually([&] { return driver.done(); }, 20s));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(capture.contains("WS stream task failed: WS ready timeout: deadline has elapsed"));
  EXPECT_TRUE(capture.contains("[WS stream] skipping keepalive Ping/Pong while waiting for ready"));
  // Several pings arrived before the deadline (it was not restarted by them).
  EXPECT_GE(waited, 9s);
  EXPECT_FALSE(driver.take_pair(s->generation(), 10ms));
  log::get(log::kApp)->set_level(spdlog::level::info);
}

// Pings back to back keep the read busy between its socket operations (each answered with a pong):
// the deadline ends it all the same, every time.
TEST(ReadyDeadline, PingsBackToBackDoNotHoldTheDeadline) {
  EngineTimings t = fast_timings();
  t.ready_deadline = 200ms;
  set_timings(t);
  testing::WsTestService service;
  testing::ServiceScript sc;
  sc.on_start = testing::ServiceScript::OnStart::pings_no_ready;
  sc.ping_every = 0ms;
  service.set_script(sc);
  set_ws_endpoint(service.endpoint());
  for (int round = 0; round < 20; ++round) {
    log::Capture capture;
    StreamDriver driver;
    auto s = driver.start(buffer_with(tone(1600)), 16000);
    ASSERT_TRUE(eventually([&] { return driver.done(); }, 5s))
        << "round " << round << ": the read outlived its deadline";
    EXPECT_TRUE(capture.contains("WS stream task failed: WS ready timeout: deadline has elapsed")) << "round " << round;
  }
  set_timings(EngineTimings{});
}

}  // namespace
}  // namespace qm::core::test
