// The keep-alive task and the standby connection.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/log.h"
#include "stream_harness.h"

namespace qm::core::test {
namespace {

using testing::ServiceFrame;
using testing::WsTestService;

// The ws_status payloads, in the order they were emitted.
std::vector<std::string> status_events(platform::fake::FakeAppHandle& handle) {
  std::vector<std::string> out;
  for (const auto& e : handle.events())
    if (e.name == "ws_status") out.push_back(e.payload.get<std::string>());
  return out;
}

class KeepaliveTest : public ::testing::Test {
 protected:
  // Fast timings and this test's own service endpoint for every test in the fixture.
  void SetUp() override { use_test_service(service); }
  void TearDown() override {
    driver.engine->keepalive_quit = true;
    // The task gets more than one ping interval to see the quit flag before the timings and the
    // log level go back to their defaults.
    std::this_thread::sleep_for(fast_timings().ping_interval + 100ms);
    restore_engine_defaults();
  }
  void start_keepalive() { spawn_keepalive_task(driver.engine, driver.handle); }

  // Members are destroyed in reverse order, so the service outlives the driver and its engine.
  WsTestService service;
  StreamDriver driver;
  log::Capture capture;
};

// One connection only, at least two pings on it, each with an empty payload, and the status goes
// connecting, then connected.
TEST_F(KeepaliveTest, ConnectsThenPingsTheIdleConnection) {
  start_keepalive();
  ASSERT_TRUE(eventually([&] { return driver.standby_filled(); }));
  EXPECT_EQ(driver.status(), "connected");
  ASSERT_TRUE(service.wait_until(
      [](const auto& f) {
        int pings = 0;
        for (const auto& x : f) pings += x.kind == ServiceFrame::Kind::ping;
        return pings >= 2;
      },
      5s));
  EXPECT_EQ(service.connections(), 1);
  const auto s = status_events(*driver.handle);
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[0], "connecting");
  EXPECT_EQ(s[1], "connected");
  EXPECT_TRUE(capture.contains("WS keepalive: connecting..."));
  EXPECT_TRUE(capture.contains("[WS keepalive] ping OK \u2014 stream healthy"));
  for (const auto& f : service.frames(ServiceFrame::Kind::ping)) EXPECT_TRUE(f.data.empty());
}

TEST_F(KeepaliveTest, UnreachableServiceRetriesWithoutEnd) {
  service.stop();
  start_keepalive();
  // With the service stopped, every attempt fails; the first three attempts must each go
  // connecting, then failed.
  ASSERT_TRUE(eventually([&] { return status_events(*driver.handle).size() >= 6; }));
  const auto s = status_events(*driver.handle);
  for (std::size_t i = 0; i + 1 < 6; i += 2) {
    EXPECT_EQ(s[i], "connecting");
    EXPECT_EQ(s[i + 1], "failed");
  }
  EXPECT_TRUE(capture.contains("WS keepalive: connect failed after "));
  EXPECT_TRUE(capture.contains("[WS keepalive] waiting 5s before retry"));
}

TEST_F(KeepaliveTest, NoPingNoConnectWhileARecordingRuns) {
  start_keepalive();
  ASSERT_TRUE(eventually([&] { return driver.standby_filled(); }));
  // A dictation takes the connection and holds it.
  driver.engine->recording_active = true;
  // take empties the standby slot and hands the connection to the test, as a dictation does.
  auto taken = run_on_runtime(driver.engine->ws_standby.take());
  ASSERT_TRUE(taken);
  const auto pings = service.frames(ServiceFrame::Kind::ping).size();
  std::this_thread::sleep_for(fast_timings().ping_interval * 3);
  EXPECT_EQ(service.frames(ServiceFrame::Kind::ping).size(), pings);
  EXPECT_EQ(service.connections(), 1);
  // With the slot empty and the flag set, the task waits without pinging or connecting.
  EXPECT_TRUE(capture.contains("[WS keepalive] no stream but recording_active=true \u2014 waiting for stream return"));
  // It comes back: pings go on on the same connection.
  auto old = run_on_runtime(driver.engine->ws_standby.replace(std::move(*taken)));
  driver.engine->recording_active = false;
  ASSERT_TRUE(service.wait_until(
      [&](const auto& f) {
        return static_cast<std::size_t>(std::count_if(f.begin(), f.end(), [](const ServiceFrame& x) {
                 return x.kind == ServiceFrame::Kind::ping;
               })) > pings;
      },
      5s));
  // Pings resume on the returned connection; no new one is opened.
  EXPECT_EQ(service.connections(), 1);
}

// A dictation returns its connection, then clears the flag, right after a pass of the task found
// the slot empty: the task must not open a connection beside the returned one.
TEST_F(KeepaliveTest, AConnectionReturnedDuringAPassIsNotReplaced) {
  start_keepalive();
  ASSERT_TRUE(eventually([&] { return driver.standby_filled(); }));
  driver.engine->recording_active = true;
  auto taken = run_on_runtime(driver.engine->ws_standby.take());
  ASSERT_TRUE(taken && *taken);
  std::atomic<bool> returned{false};
  // On the task's own thread, between its look at the slot and its next step.
  capture.on_line([&](std::string_view line) {
    // returned makes the hook act once, on the first pass that logs an empty slot.
    if (returned || line.find("[WS keepalive] loop tick \u2014 has_stream=false") == std::string_view::npos) return;
    {
      // The connection goes back under the slot's own lock, then the flag is cleared, in the order
      // a dictation does it.
      auto g = driver.engine->ws_standby.mu.lock_blocking();
      driver.engine->ws_standby.value = std::move(*taken);
    }
    driver.engine->recording_active = false;
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  // Leaves time for several more passes of the task, which is when a second connection would
  // appear.
  std::this_thread::sleep_for(fast_timings().busy_wait * 5);
  // The hook is removed before taken and returned, which it captures by reference, leave scope.
  capture.on_line(nullptr);
  EXPECT_EQ(service.connections(), 1) << "a connection was opened beside the returned one";
  EXPECT_TRUE(driver.standby_filled());
}

TEST_F(KeepaliveTest, FailedDictationMakesItReconnectOnceTheRecordingEnds) {
  start_keepalive();
  ASSERT_TRUE(eventually([&] { return driver.standby_filled(); }));
  driver.engine->recording_active = true;
  auto taken = run_on_runtime(driver.engine->ws_standby.take());
  // Dropping the taken connection closes it, like a dictation whose session failed.
  taken.reset();  // the session failed: its connection is gone
  std::this_thread::sleep_for(100ms);
  // The flag is still set, so no reconnect may start yet.
  EXPECT_EQ(service.connections(), 1);
  driver.engine->recording_active = false;
  ASSERT_TRUE(service.wait_connections(2, 5s));
  ASSERT_TRUE(eventually([&] { return driver.standby_filled(); }));
}

TEST_F(KeepaliveTest, PingFailureReportsFailedAndReconnects) {
  start_keepalive();
  ASSERT_TRUE(eventually([&] { return driver.standby_filled(); }));
  service.drop_all();
  // Dropping every connection makes the next ping fail.
  ASSERT_TRUE(eventually([&] { return capture.contains("WS keepalive: ping failed, will reconnect"); }));
  ASSERT_TRUE(service.wait_connections(2, 5s));
  ASSERT_TRUE(eventually([&] { return driver.standby_filled(); }));
  const auto s = status_events(*driver.handle);
  auto failed = std::find(s.begin(), s.end(), "failed");
  ASSERT_NE(failed, s.end());
  // After the first failed status, connecting and connected must follow as the reconnect.
  ASSERT_GE(s.end() - failed, 3);
  EXPECT_EQ(*(failed + 1), "connecting");
  EXPECT_EQ(*(failed + 2), "connected");
}

TEST_F(KeepaliveTest, ADictationsConnectionReplacesTheKeepalivesOne) {
  // Both open a connection at once; the one the dictation returns stays, the other is dropped.
  start_keepalive();
  ASSERT_TRUE(eventually([&] { return driver.standby_filled(); }));
  auto fresh = connect_now(ws_endpoint(), 3s);
  ASSERT_TRUE(fresh);
  // replace returns the connection that was in the slot; resetting it closes it, so the service is
  // left with one open connection.
  auto old = run_on_runtime(driver.engine->ws_standby.replace(std::move(fresh.value())));
  ASSERT_TRUE(old && *old);
  old.reset();
  EXPECT_TRUE(eventually([&] { return service.open_connections() == 1; }));
}

// A TCP peer that accepts and then says nothing: the connect is bounded.
TEST(WsConnect, HandshakeThatNeverAnswersIsBounded) {
  // Port 0 takes a free port; the acceptor listens but never accepts, so the TCP connect succeeds
  // and the WebSocket handshake gets no answer.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  WsEndpoint e;
  e.host = "127.0.0.1";
  e.port = std::to_string(acc.local_endpoint().port());
  // This sets the endpoint that ws_endpoint() returns, which connect_now then uses.
  set_ws_endpoint(e);
  auto r = connect_now(ws_endpoint(), 300ms);
  ASSERT_FALSE(r);
  // The error text gives the limit in milliseconds.
  EXPECT_EQ(r.error().message, "connect timed out after 300ms");
}

}  // namespace
}  // namespace qm::core::test
