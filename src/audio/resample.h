// Conversion of captured audio to what the service expects: 16 kHz mono 16-bit little-endian PCM.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qm::audio {

inline constexpr std::uint32_t kTargetRate = 16000;

// Per-block linear interpolation, no filter, 32-bit float arithmetic. A zero rate gives an empty list.
std::vector<float> resample_linear(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate);

// Clamp to [-1, 1], scale by 32767, truncate; NaN gives 0. Two bytes per sample, low byte first.
std::vector<std::uint8_t> f32_to_pcm16_le(std::span<const float> samples);

}  // namespace qm::audio
