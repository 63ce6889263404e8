// The tasks of the transcription client: the stream task of one dictation, its audio polling
// task, and the keep-alive task that holds the standby connection. Each gets the engine's shared
// state as one handle; what belongs to one dictation comes with its session.
#pragma once

#include <utility>
// (<utility> before Asio: coroutine support of Boost 1.74 with g++ 12)
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/async_primitives.h"
#include "core/engine.h"
#include "core/ws_client.h"

namespace qm::core {

inline constexpr std::size_t kAudioChannelCapacity = 32;

// A session that got its transcript message (empty or not): the connection, and the result that
// is still to be sent to the pipeline, which happens once the connection is back in standby.
struct StreamEnd {
  Connection conn;
  ResultSender result_sender;
  Result<std::string> result;
};

// One session: its end when a transcript message arrived, else the error.
asio::awaitable<Result<StreamEnd>> ws_stream_task(std::shared_ptr<EngineShared> engine,
                                                  std::shared_ptr<DictationSession> session);

// Spawns the stream task and its completion steps on a strand of the runtime; never awaited.
void spawn_stream_task(std::shared_ptr<EngineShared> engine, std::shared_ptr<platform::AppHandle> handle,
                       std::shared_ptr<DictationSession> session);

// Moves new samples of the session's buffer into the audio channel every poll interval until the
// session's stop flag.
asio::awaitable<void> ws_polling_task(std::shared_ptr<DictationSession> session, AudioSender sender);

// Runs until the engine's keepalive_quit is set.
asio::awaitable<void> ws_keepalive_task(std::shared_ptr<EngineShared> engine,
                                        std::shared_ptr<platform::AppHandle> handle);
void spawn_keepalive_task(std::shared_ptr<EngineShared> engine, std::shared_ptr<platform::AppHandle> handle);

// Drops the pair in ws_session unless it belongs to the dictation `keep` (the one just started).
asio::awaitable<void> clear_ws_session(std::shared_ptr<EngineShared> engine, std::uint64_t keep);

}  // namespace qm::core
