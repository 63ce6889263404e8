// The pipeline's watcher as a task of the runtime, for code that awaits it itself.
#pragma once

#include <utility>
// (<utility> before Asio: coroutine support of Boost 1.74 with g++ 12)
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/pipeline.h"

namespace qm::core {

// Runs the pipeline on the blocking pool, waits for it, reports a failure.
boost::asio::awaitable<void> transcription_watcher(std::shared_ptr<EngineShared> engine,
                                                   std::shared_ptr<platform::AppHandle> handle,
                                                   std::shared_ptr<DictationSession> session);

}  // namespace qm::core
