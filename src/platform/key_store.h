// Platform seam: the secret key that seals the sign-in token at rest, kept by the platform's
// credential store.
#pragma once

#include <array>
#include <memory>

#include "common/result.h"

namespace qm::platform {

using TokenKey = std::array<unsigned char, 32>;

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The one key of this user, created on first use and then returned unchanged.
  virtual Result<TokenKey> get_or_create_key() = 0;
};

// Process-wide instance. Until one is installed every call fails ("No key store is available").
std::shared_ptr<KeyStore> key_store();
void set_key_store(std::shared_ptr<KeyStore> k);

}  // namespace qm::platform
