/*
 * Checks resample_linear and f32_to_pcm16_le against fixed tables and long ramp inputs. The ramp
 * helper fills sample i with the value i, so any output of a linear resampler reads back as the
 * input position it sampled. The hex helper turns the PCM bytes into uppercase hex so they can be
 * compared with the expected strings. Each table case runs under a SCOPED_TRACE naming its rates
 * and length, so a failure points to its row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/resample.h"

using namespace qm::audio;

namespace {

// Because sample i holds i, interpolating between neighbours yields the fractional index itself.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto b : bytes) {
    // High nibble first, then low, so each byte becomes two characters, for example 0x7F becomes
    // "7F".
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

}  // namespace

TEST(ResampleLinear, Vectors) {
  struct Case {
    std::vector<float> in;
    std::uint32_t from, to;
    std::vector<float> out;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 3, 4, 5}, 48000, 16000, {0, 3}},
      {{0.0f, 0.5f, 1.0f}, 8000, 16000, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}},
      {{0.25f, -0.5f}, 44100, 16000, {}},  // too short for one output sample
      {{}, 48000, 16000, {}},
      {{0.1f, 0.2f, 0.3f}, 16000, 16000, {0.1f, 0.2f, 0.3f}},  // same rate: a copy
      {{0.1f, 0.2f}, 0, 16000, {}},
      {{0.1f, 0.2f}, 48000, 0, {}},
      {{0.1f, 0.2f}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ", n=" + std::to_string(c.in.size()));
    EXPECT_EQ(resample_linear(c.in, c.from, c.to), c.out);
  }
}

TEST(ResampleLinear, From48kTakesEveryThirdSample) {
  auto in = ramp(4800);
  auto out = resample_linear(in, 48000, 16000);
  ASSERT_EQ(out.size(), 1600u);
  // 48000 / 16000 is exactly 3, so output i lands on input 3i with no fraction and equality can be
  // exact.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(3 * i)) << i;
}

TEST(ResampleLinear, From44k1InterpolatesNeighbours) {
  auto in = ramp(4410);
  auto out = resample_linear(in, 44100, 16000);
  ASSERT_EQ(out.size(), 1600u);
  // A ramp stays a ramp: each output is its position in the input.
  const float ratio = 44100.0f / 16000.0f;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // For example, i = 1 gives pos 2.75625, so out[1] must lie between 2 and 3.
    const float pos = static_cast<float>(i) * ratio;
    ASSERT_NEAR(out[i], pos, 1e-2f) << i;
    ASSERT_GE(out[i], std::floor(pos));
    ASSERT_LE(out[i], std::floor(pos) + 1.0f);
  }
  EXPECT_EQ(out[0], 0.0f);
  // 4409 is the last input index, so no output reads past the input.
  EXPECT_LE(out.back(), 4409.0f);
}

TEST(ResampleLinear, UpsamplingRepeatsLastSample) {
  auto out = resample_linear(std::vector<float>{0.2f, 0.4f}, 16000, 48000);
  ASSERT_EQ(out.size(), 6u);
  // Out[3] sits at position 3 / 3 = 1, the last input. Out[4] and out[5] fall beyond it and must
  // repeat that value.
  EXPECT_FLOAT_EQ(out[3], 0.4f);
  EXPECT_EQ(out[4], 0.4f);
  EXPECT_EQ(out[5], 0.4f);
}

TEST(F32ToPcm16, Bytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> in;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{1.0f}, "FF7F"}, {{-1.0f}, "0180"}, {{0.5f}, "FF3F"}, {{-0.5f}, "01C0"},
      {{2.0f}, "FF7F"}, {{-2.0f}, "0180"}, {{nan}, "0000"},  {{inf}, "FF7F"},
      {{-inf}, "0180"}, {{0.0f}, "0000"},  {{}, ""},         {{1.0f, -1.0f, nan, 0.5f}, "FF7F01800000FF3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto out = f32_to_pcm16_le(c.in);
    // Each sample is two little-endian bytes: 0.5 gives "FF3F" = 0x3FFF = 16383, and -1.0 gives
    // "0180" = 0x8001 = -32767. NaN becomes zero, and values outside -1..1 clamp.
    EXPECT_EQ(out.size(), 2 * c.in.size());
    EXPECT_EQ(hex(out), c.bytes);
  }
}
