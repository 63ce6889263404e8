// The end-of-recording pipeline: take the dictation's pair, let the audio end, wait for the
// transcript, type it, back to idle, count it in the usage and the history.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "core/app.h"

namespace qm::core {

struct PipelineArgs {
  std::shared_ptr<DictationSession> session;
  std::shared_ptr<StateSlot> state_machine;
  std::shared_ptr<InputSlot> input_simulator;
  std::shared_ptr<WsSessionSlot> ws_session;
  std::shared_ptr<platform::AppHandle> app;
  std::shared_ptr<const TextInput> text_input;
  std::uint64_t seconds = 0;
};

// The pair of this dictation within the session wait, or "WS session not ready". Blocking.
Result<SessionPair> wait_for_ws_session(WsSessionSlot& slot, std::uint64_t generation);

// QuillmoranApp::finish_recording: runs on a thread of the blocking pool.
Status finish_recording(const PipelineArgs& args);

// Runs the pipeline on the blocking pool, waits for it, reports a failure.
asio::awaitable<void> transcription_watcher(PipelineArgs args);
void spawn_transcription_watcher(PipelineArgs args);

}  // namespace qm::core
