// The tasks of the transcription client: the stream task of one dictation, its audio polling
// task, and the keep-alive task that holds the standby connection.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/sample_buffer.h"
#include "core/dictation_session.h"
#include "store/settings.h"

namespace qm::core {

inline constexpr std::size_t kAudioChannelCapacity = 32;

struct StreamTaskArgs {
  store::AppSettings settings;
  std::shared_ptr<DictationSession> session;
  std::shared_ptr<WsSessionSlot> ws_session;
  std::shared_ptr<WsStandbySlot> ws_standby;
  audio::SharedSampleBuffer samples;
  std::uint32_t sample_rate = 0;
};

// A session that got its transcript message (empty or not): the connection, and the result that
// is still to be sent to the pipeline, which happens once the connection is back in standby.
struct StreamEnd {
  Connection conn;
  ResultSender result_sender;
  Result<std::string> result;
};

// One session: its end when a transcript message arrived, else the error.
asio::awaitable<Result<StreamEnd>> ws_stream_task(StreamTaskArgs args);

struct StreamCompletionArgs {
  std::shared_ptr<platform::AppHandle> app;
  std::shared_ptr<WsStatusSlot> ws_status;
  std::shared_ptr<std::atomic<bool>> recording_active;
  std::shared_ptr<StateSlot> state;
};

// Spawns the stream task and its completion steps on a strand of the runtime; never awaited.
void spawn_stream_task(StreamTaskArgs args, StreamCompletionArgs done);

// Moves new samples into the audio channel every poll interval until the session's stop flag.
asio::awaitable<void> ws_polling_task(std::shared_ptr<DictationSession> session, audio::SharedSampleBuffer samples,
                                      AudioSender sender, std::uint32_t sample_rate);

struct KeepaliveArgs {
  std::shared_ptr<platform::AppHandle> app;
  std::shared_ptr<WsStandbySlot> ws_standby;
  std::shared_ptr<std::atomic<bool>> recording_active;
  std::shared_ptr<WsStatusSlot> ws_status;
  std::shared_ptr<std::atomic<bool>> quit;  // optional: ends the loop at its next pass (tests)
};
asio::awaitable<void> ws_keepalive_task(KeepaliveArgs args);
void spawn_keepalive_task(KeepaliveArgs args);

// Drops the pair in ws_session unless it belongs to the dictation `keep` (the one just started).
asio::awaitable<void> clear_ws_session(std::shared_ptr<WsSessionSlot> ws_session, std::uint64_t keep);

}  // namespace qm::core
