/*
 * One process-wide EngineTimings behind a mutex; timings() returns a copy, so set_timings never
 * alters a wait already begun.
 */
#include "core/engine_timings.h"

#include <mutex>

namespace qm::core {
namespace {
std::mutex g_mu;
EngineTimings g_timings;
}  // namespace

EngineTimings timings() {
  std::lock_guard lock(g_mu);
  return g_timings;
}

void set_timings(const EngineTimings& t) {
  std::lock_guard lock(g_mu);
  g_timings = t;
}

}  // namespace qm::core
