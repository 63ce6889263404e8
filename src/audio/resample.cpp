/*
 * Converts mono float audio between sample rates by linear interpolation, and turns floats into
 * 16-bit little-endian PCM bytes.
 */
#include "audio/resample.h"

#include <cmath>
#include <cstring>

namespace qm::audio {

// The output length is the input size times to/from, truncated. Example: 1000 samples from 48000
// to 16000 Hz give ratio 3 and 333 outputs. A zero rate gives an empty result, and equal rates
// give a copy.
std::vector<float> resample_linear(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (from_rate == 0 || to_rate == 0) return {};
  if (from_rate == to_rate) return {input.begin(), input.end()};

  const float ratio = static_cast<float>(from_rate) / static_cast<float>(to_rate);
  const float m_f = static_cast<float>(input.size()) / ratio;
  // Truncation toward zero; below 0 or not a number gives 0.
  const std::size_t m = (m_f > 0.0f && std::isfinite(m_f)) ? static_cast<std::size_t>(m_f) : 0;
  const std::size_t n = input.size();

  std::vector<float> out;
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    // Output i reads at input position i*ratio and mixes the two neighbours by the fractional
    // part; at ratio 3, i=2 reads input[6] exactly.
    const float pos = static_cast<float>(i) * ratio;
    const auto idx = static_cast<std::size_t>(pos);
    const float frac = pos - static_cast<float>(idx);
    // Positions that float rounding pushes past the end are skipped, so the output can be shorter
    // than m.
    if (idx >= n) continue;
    if (idx + 1 < n) {
      out.push_back(input[idx] * (1.0f - frac) + input[idx + 1] * frac);
    } else {
      out.push_back(input[idx]);
    }
  }
  return out;
}

std::vector<std::uint8_t> f32_to_pcm16_le(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  std::uint8_t* p = out.data();
  for (float s : samples) {
    std::int16_t v = 0;
    if (!std::isnan(s)) {
      const float c = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
      v = static_cast<std::int16_t>(c * 32767.0f);  // truncation toward zero
    }
    const auto u = static_cast<std::uint16_t>(v);
    *p++ = static_cast<std::uint8_t>(u & 0xFF);
    *p++ = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

}  // namespace qm::audio
