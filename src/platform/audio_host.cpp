/*
 * Keeps the process-wide audio host in a ProcessSlot whose fallback type is NoAudioHost, and
 * supplies the name and byte width of each sample format plus the debug text of an input config.
 * audio_host and set_audio_host only read and replace what the slot holds.
 */
#include "platform/audio_host.h"

#include <fmt/format.h>

#include "platform/slot.h"

namespace qm::platform {
namespace {

// Fallback host: listing devices fails with an error and there is no default device, so callers
// get an error or nullptr, never a device.
class NoAudioHost final : public AudioHost {
 public:
  std::string name() const override { return "none"; }
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    return Error("No audio host is installed");
  }
  std::shared_ptr<InputDevice> default_input_device() override { return nullptr; }
};

using HostSlot = ProcessSlot<AudioHost, NoAudioHost>;

}  // namespace

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

// Byte width of one sample, not one frame: a block of 480 I16 samples spans 960 bytes.
std::size_t sample_format_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  // A value outside the enumerators counts as one byte.
  return 1;
}

std::string InputConfig::debug_form() const {
  // The doubled braces print literal braces; the buffer range prints as min..max, so 0..0 when the
  // device gives no range.
  return fmt::format("{{ channels: {}, sample_rate: {}, buffer_size: {}..{}, sample_format: {} }}", channels,
                     sample_rate, min_buffer_frames, max_buffer_frames, sample_format_name(format));
}

std::shared_ptr<AudioHost> audio_host() {
  return HostSlot::get();
}
void set_audio_host(std::shared_ptr<AudioHost> host) {
  HostSlot::set(std::move(host));
}

}  // namespace qm::platform
