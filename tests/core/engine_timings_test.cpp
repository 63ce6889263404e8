// The engine's waits as shipped: every other test shortens them, so only this one sees a wrong default.
#include "core/engine_timings.h"

#include <gtest/gtest.h>

#include "audio/level_monitor.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

TEST(EngineTimings, DefaultsAreTheWrittenValues) {
  struct Row {
    const char* what;
    Millis EngineTimings::*field;
    Millis expected;
  };
  const std::vector<Row> rows = {
      {"ready wait after the start message", &EngineTimings::ready_deadline, 10s},
      // Our own bound: a live standby connection answers well within it.
      {"ready wait on the standby connection before a fresh one", &EngineTimings::standby_ready, 2s},
      {"stream task's transcript wait after the end message", &EngineTimings::transcript_deadline, 30s},
      {"pipeline's transcript wait after taking the pair", &EngineTimings::result_wait, 30s},
      {"pipeline's wait for the dictation's pair", &EngineTimings::session_wait, 5s},
      {"pipeline's look again for the pair", &EngineTimings::session_poll, 50ms},
      {"audio polling tick", &EngineTimings::poll_interval, 100ms},
      {"ping of the idle standby connection", &EngineTimings::ping_interval, 30s},
      {"keep-alive wait while a recording holds the connection", &EngineTimings::busy_wait, 200ms},
      {"keep-alive retry after a failed connect", &EngineTimings::retry_wait, 5s},
      // Our own bound on a connect and a ping write (the protocol sets none).
      {"connect and ping write limit", &EngineTimings::connect_deadline, 10s},
  };
  const EngineTimings fresh;
  const EngineTimings in_use = timings();  // nothing in this program has changed them
  for (const auto& r : rows) {
    EXPECT_EQ(fresh.*r.field, r.expected) << r.what;
    EXPECT_EQ(in_use.*r.field, r.expected) << r.what;
  }
  static_assert(sizeof(EngineTimings) == 11 * sizeof(Millis), "a new wait needs its row above");
  EXPECT_EQ(audio::kMicLevelInterval, 80ms) << "mic_level interval";
}

}  // namespace
}  // namespace qm::core
