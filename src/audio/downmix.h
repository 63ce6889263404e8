// Interleaved capture blocks to mono 32-bit floats, and the level of a block.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::audio {

inline float sample_to_f32(std::int16_t s) {
  return static_cast<float>(s) * (1.0f / 32768.0f);
}
inline float sample_to_f32(std::uint16_t s) {
  return static_cast<float>(s) * (1.0f / 32768.0f) - 1.0f;
}
inline float sample_to_f32(float s) {
  return s;
}

// Mono values a block of `samples` interleaved samples gives; a trailing incomplete frame counts.
inline std::size_t mono_length(std::size_t samples, std::uint16_t channels) {
  const std::size_t ch = channels ? channels : 1;
  return (samples + ch - 1) / ch;
}

// Calls f with each frame's mono value: the frame's converted samples summed and divided by the
// channel count (a trailing incomplete frame too, by the full count); one channel passes through.
template <class T, class F>
void for_each_mono(std::span<const T> in, std::uint16_t channels, F&& f) {
  const std::size_t n = in.size();
  if (channels <= 1) {
    for (std::size_t i = 0; i < n; ++i) f(sample_to_f32(in[i]));
    return;
  }
  const float div = static_cast<float>(channels);
  for (std::size_t i = 0; i < n; i += channels) {
    const std::size_t end = i + channels < n ? i + channels : n;
    float sum = 0.0f;
    for (std::size_t k = i; k < end; ++k) sum += sample_to_f32(in[k]);
    f(sum / div);
  }
}

// Writes mono_length(in.size(), channels) values to out.
template <class T>
void downmix_into(std::span<const T> in, std::uint16_t channels, float* out) {
  for_each_mono(in, channels, [&out](float m) { *out++ = m; });
}

template <class T>
std::vector<float> downmix(std::span<const T> in, std::uint16_t channels) {
  std::vector<float> out(mono_length(in.size(), channels));
  downmix_into(in, channels, out.data());
  return out;
}

// A value fit for an event: not-a-number and the infinities become 0.
inline float finite_or_zero(float v) {
  return std::isfinite(v) ? v : 0.0f;
}

// Root-mean-square of the block's mono mix, in 32-bit float arithmetic, without building the mix.
// An empty block, or one whose level is not finite, gives 0.
template <class T>
float block_rms(std::span<const T> in, std::uint16_t channels) {
  if (in.empty()) return 0.0f;
  float sq = 0.0f;
  std::size_t frames = 0;
  for_each_mono(in, channels, [&](float m) {
    sq += m * m;
    ++frames;
  });
  return finite_or_zero(std::sqrt(sq / static_cast<float>(frames)));
}

}  // namespace qm::audio
