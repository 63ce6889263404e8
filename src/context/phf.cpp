/*
 * Computes perfect-hash slots: SipHash-1-3 through the OpenSSL MAC interface yields three 32-bit
 * values, one choosing a displacement pair and two combining with it into a slot. The build step
 * and the runtime lookup both call these functions, so stored layouts stay valid only while this
 * arithmetic is unchanged.
 */
#include "context/phf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace qm::context {
namespace {

EVP_MAC* siphash_mac() {
  // Fetched once on first use and cached for the process, a failed fetch included.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Byte 0 is least significant: 01 02 00 00 00 00 00 00 reads as 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> siphash128(std::string_view data, const std::array<std::uint8_t, 16>& key,
                                                       unsigned c_rounds, unsigned d_rounds) {
  EVP_MAC* mac = siphash_mac();
  if (!mac) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac), &EVP_MAC_CTX_free);
  if (!ctx) return std::nullopt;
  std::size_t size = 16;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return std::nullopt;
  // Empty data skips the update, so the tag covers only the key.
  if (!data.empty() && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t out_len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != 16) return std::nullopt;
  return out;
}

std::optional<PhfHashes> phf_hash(std::string_view bytes, std::uint64_t key) {
  std::array<std::uint8_t, 16> k{};  // k0 = 0, k1 = key, each little-endian
  // Key 0x0102 sets k[8] = 0x02 and k[9] = 0x01.
  for (int i = 0; i < 8; ++i) k[8 + i] = static_cast<std::uint8_t>(key >> (8 * i));
  auto out = siphash128(bytes, k, 1, 3);
  if (!out) return std::nullopt;
  const std::uint64_t lower = load_le64(out->data());
  const std::uint64_t upper = load_le64(out->data() + 8);
  return PhfHashes{static_cast<std::uint32_t>(lower >> 32), static_cast<std::uint32_t>(lower),
                   static_cast<std::uint32_t>(upper)};
}

std::uint32_t phf_slot(const PhfHashes& h, const Displacement& d, std::uint32_t len) {
  const auto& [d1, d2] = d;
  // Unsigned 32-bit overflow wraps before the remainder: f1 = 3, d1 = 2, f2 = 5, d2 = 1 and len =
  // 10 give 12 mod 10 = 2.
  const std::uint32_t v = d2 + h.f1 * d1 + h.f2;
  return v % len;
}

std::uint32_t phf_index(const PhfHashes& h, std::span<const Displacement> disps, std::uint32_t len) {
  return phf_slot(h, disps[h.g % disps.size()], len);
}

}  // namespace qm::context
