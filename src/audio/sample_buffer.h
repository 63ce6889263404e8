// The recording's mono 32-bit float samples at the device rate, shared by the capture callback
// and the audio polling task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qm::audio {

struct SampleBuffer {
  std::mutex mu;
  std::vector<float> samples;
};
using SharedSampleBuffer = std::shared_ptr<SampleBuffer>;

// The latest input level of the monitor stream (full scale 1.0).
using SharedLevel = std::shared_ptr<std::atomic<float>>;

// Receives every mono block of the capture (on the capture thread; must not block).
using WaveformSink = std::function<void(std::span<const float>)>;

}  // namespace qm::audio
