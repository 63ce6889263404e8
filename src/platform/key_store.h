// Platform seam: the secret key that seals the sign-in token at rest, kept by the platform's
// credential store.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qm::platform {

using TokenKey = std::array<unsigned char, 32>;

// The keys a store holds, as far as it could tell. "No key stored" is `keys` empty with
// `unavailable` unset; when a place that may hold a key did not answer, `unavailable` says why,
// and a value that none of `keys` opens may still open once it answers again.
struct KeyLookup {
  std::vector<TokenKey> keys;  // the key that seals first
  std::optional<std::string> unavailable;

  bool none_stored() const { return keys.empty() && !unavailable; }
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The key that seals, created on first use and then returned unchanged.
  virtual Result<TokenKey> get_or_create_key() = 0;
  // Every key that may have sealed a stored value. Never creates a key.
  virtual KeyLookup find_keys() = 0;
};

// Process-wide instance. Until one is installed every call fails ("No key store is available").
std::shared_ptr<KeyStore> key_store();
void set_key_store(std::shared_ptr<KeyStore> k);

}  // namespace qm::platform
