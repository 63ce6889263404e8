// Every wait and deadline of the dictation engine, in one place (tests shorten them).
#pragma once

#include <chrono>

namespace qm::core {

using Millis = std::chrono::milliseconds;

struct EngineTimings {
  Millis ready_deadline{10000};       // start message written -> ready message
  Millis standby_ready{2000};         // the same on a standby connection, before a fresh one is tried
  Millis transcript_deadline{30000};  // end message written -> transcript (stream task)
  Millis result_wait{30000};          // pipeline: pair taken -> result
  Millis session_wait{5000};          // pipeline: stop -> pair available
  Millis session_poll{50};            // pipeline: look again for the pair
  Millis poll_interval{100};          // audio polling tick
  Millis ping_interval{30000};        // keep-alive: idle standby connection
  Millis busy_wait{200};              // keep-alive: a recording holds the connection
  Millis retry_wait{5000};            // keep-alive: after a failed connect
  Millis connect_deadline{10000};     // TCP + TLS + WebSocket handshake; also the ping write
};

// Process-wide values; read at the start of every wait.
EngineTimings timings();
void set_timings(const EngineTimings& t);

// Whole milliseconds from t until now (for the timing lines).
inline long long ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace qm::core
