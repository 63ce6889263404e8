// The end-of-recording pipeline: take the dictation's pair, let the audio end, wait for the
// transcript, type it, back to idle, count it in the usage and the history.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"

namespace qm::platform {
class AppHandle;
}

namespace qm::core {

struct EngineShared;
struct SessionPair;
class DictationSession;

// The pair of this dictation within the session wait, or "WS session not ready". Blocking. With a
// session, it gives up at once when the service has refused that session for lack of credits.
Result<SessionPair> wait_for_ws_session(EngineShared& engine, std::uint64_t generation,
                                        const DictationSession* session = nullptr);

// QuillmoranApp::finish_recording: runs on a thread of the blocking pool.
Status finish_recording(EngineShared& engine, platform::AppHandle& handle, const DictationSession& session);

// Spawns transcription_watcher (core/pipeline_task.h) on the runtime; never awaited.
void spawn_transcription_watcher(std::shared_ptr<EngineShared> engine, std::shared_ptr<platform::AppHandle> handle,
                                 std::shared_ptr<DictationSession> session);

}  // namespace qm::core
