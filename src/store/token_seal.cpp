/*
 * Seals the sign-in token with a key from the platform key store and opens stored values again,
 * telling sealed values from clear ones by decoding Base64 and checking the leading mark.
 * sodium_ready runs the library's initialisation once, and each public function checks it first.
 * seal_token builds header, random nonce and secretbox output in one buffer and Base64-encodes it;
 * open_token tries each key the store returns and zeroes every key after use.
 */
#include "store/token_seal.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "platform/key_store.h"

namespace qm::store {
namespace {

constexpr unsigned char kMagic[4] = {'Q', 'M', 'T', 'K'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeader = sizeof kMagic + 1;

bool sodium_ready() {
  // A function-local static: the initialisation runs once, even when several threads call at the
  // same time.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Three bytes per four characters plus slack is an upper bound on the decoded size: 8 characters
  // get 9 bytes of room for at most 6.
  std::vector<unsigned char> bin(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Decoding can stop early at a character it does not take; requiring the end of the text rejects
  // values with anything trailing.
  if (end != text.data() + text.size()) return std::nullopt;
  bin.resize(len);
  return bin;
}

// The decoded value when it is base64 starting with the seal's mark; nullopt for anything else
// (a token stored in the clear).
std::optional<std::vector<unsigned char>> decode_marked(std::string_view stored) {
  auto bin = decode_base64(stored);
  if (!bin || bin->size() < sizeof kMagic || std::memcmp(bin->data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  return bin;
}

}  // namespace

bool looks_sealed(std::string_view stored) {
  if (!sodium_ready()) return false;
  return decode_marked(stored).has_value();
}

Result<std::string> seal_token(std::string_view token) {
  if (!sodium_ready()) return Error("Failed to protect the sign-in token: no cryptography available");
  auto key = platform::key_store()->get_or_create_key();
  if (!key) return Error("Failed to protect the sign-in token: " + key.error().text(), key.error());
  // Layout: 5 header bytes, 24 nonce bytes, then the secretbox output of 16 MAC bytes plus the
  // token; a 10-byte token gives 55 bytes, which encode to 76 Base64 characters.
  std::vector<unsigned char> blob(kHeader + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
  std::memcpy(blob.data(), kMagic, sizeof kMagic);
  blob[sizeof kMagic] = kVersion;
  unsigned char* nonce = blob.data() + kHeader;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  if (crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                            token.size(), nonce, key->data()) != 0)
    return Error("Failed to protect the sign-in token");
  sodium_memzero(key->data(), key->size());
  std::string out(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), blob.data(), blob.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL; cutting at strlen drops it from the returned
  // text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

SignInToken open_token(std::string_view stored) {
  if (!sodium_ready()) return std::string(stored);
  auto bin = decode_marked(stored);
  if (!bin) return std::string(stored);  // stored in the clear by an earlier version

  auto unopenable = [](std::string_view why) -> SignInToken {
    log::warn(log::kStore, "The stored sign-in token could not be opened ({}); it is treated as signed out",
              log::esc(why));
    return std::nullopt;
  };
  // A shorter value cannot hold header, nonce and MAC; this check also keeps sealed_len at least
  // the MAC size for the output buffer below.
  constexpr std::size_t kMin = kHeader + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (bin->size() < kMin) return unopenable("too short");
  if ((*bin)[sizeof kMagic] != kVersion) return unopenable("unknown version");
  auto found = platform::key_store()->find_keys();
  const unsigned char* nonce = bin->data() + kHeader;
  const unsigned char* sealed = nonce + crypto_secretbox_NONCEBYTES;
  const std::size_t sealed_len = bin->size() - kHeader - crypto_secretbox_NONCEBYTES;
  std::optional<std::string> token;
  for (auto& key : found.keys) {
    // Once one key has opened the value the remaining keys are not tried, but each of them is
    // still zeroed.
    if (!token) {
      std::string out(sealed_len - crypto_secretbox_MACBYTES, '\0');
      if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), sealed, sealed_len, nonce,
                                     key.data()) == 0)
        token = std::move(out);
    }
    sodium_memzero(key.data(), key.size());
  }
  if (token) {
    if (!is_valid_utf8(*token)) return unopenable("not UTF-8");
    return std::move(*token);
  }
  if (found.unavailable) {
    // The key that sealed it may be in the store that did not answer: keep the value for later.
    log::warn(log::kStore,
              "The stored sign-in token cannot be opened now (the key store did not answer: {}); it is kept and "
              "treated as signed out for now",
              log::esc(*found.unavailable));
    return SignInToken::kept(std::string(stored));
  }
  // With the store answering, an empty key list and a failed open both end as signed out; only the
  // warn line tells them apart.
  return unopenable(found.keys.empty() ? "no key is stored" : "wrong key or damaged value");
}

}  // namespace qm::store
