// Hash-and-displace perfect hashing over SipHash-1-3 (128-bit output), shared by the asset map and
// the build step that lays it out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace qm::context {

struct PhfHashes {
  std::uint32_t g = 0;  // selects the displacement pair
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

using Displacement = std::pair<std::uint32_t, std::uint32_t>;

// SipHash-c-d with a 128-bit output, in the reference byte order; nothing when the MAC is unavailable.
std::optional<std::array<std::uint8_t, 16>> siphash128(std::string_view data, const std::array<std::uint8_t, 16>& key,
                                                       unsigned c_rounds, unsigned d_rounds);

// SipHash-1-3 of the bytes with the key pair (0, key): g is the upper half of the first output word,
// f1 its lower half, f2 the lower half of the second word.
std::optional<PhfHashes> phf_hash(std::string_view bytes, std::uint64_t key);

// (d2 + f1 * d1 + f2) mod len, in wrapping 32-bit arithmetic.
std::uint32_t phf_slot(const PhfHashes& h, const Displacement& d, std::uint32_t len);

// phf_slot with (d1, d2) = disps[g mod disps.size()].
std::uint32_t phf_index(const PhfHashes& h, std::span<const Displacement> disps, std::uint32_t len);

}  // namespace qm::context
