// The microphone: one input device, a capture stream for recordings and a monitor stream for the
// level meter, both in the device's default configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/sample_buffer.h"
#include "common/result.h"

namespace qm::platform {
class AppHandle;
class AudioHost;
}  // namespace qm::platform

namespace qm::audio {

// The audio each block of the monitor stream holds. The level is read every 80 ms, so the monitor
// asks for fewer, longer blocks than the capture (which keeps the facility's small default): each
// block wakes the facility's thread.
inline constexpr std::chrono::milliseconds kMonitorBlock{40};

class AudioRecorder {
 public:
  // AudioRecorder::new: the device with exactly this name, or the default input device.
  // Uses the process-wide audio host (platform::audio_host()).
  static Result<std::unique_ptr<AudioRecorder>> create(const std::optional<std::string>& device_name);
  ~AudioRecorder();  // stops a running recording and the monitor

  Status start_recording();
  // Ends the capture; the number of mono samples the recording holds (0 when not recording).
  // The buffer keeps the samples until the next start.
  std::size_t stop_recording();
  bool is_recording() const;

  SharedSampleBuffer sample_buffer() const;
  std::uint32_t sample_rate() const;
  std::uint16_t channels() const;
  // Replaces (and drops) the previous sink; takes effect for the next start_recording.
  void set_waveform_sink(WaveformSink sink);

  Status start_monitor();
  void stop_monitor();
  SharedLevel monitor_level() const;

  struct Impl;

 private:
  explicit AudioRecorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<std::vector<std::string>> list_input_device_names();

// The waveform sink of one recording: every third block, every twentieth sample, as
// "audio_data" through the window "recording" (nothing when the window is missing).
WaveformSink make_emit_audio_level(std::shared_ptr<platform::AppHandle> app);

}  // namespace qm::audio
