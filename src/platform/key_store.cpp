#include "platform/key_store.h"

#include <atomic>

namespace qm::platform {
namespace {

class NoKeyStore final : public KeyStore {
 public:
  Result<TokenKey> get_or_create_key() override { return Error("No key store is available"); }
};

std::shared_ptr<KeyStore>& slot() {
  static auto* p = new std::shared_ptr<KeyStore>(std::make_shared<NoKeyStore>());
  return *p;
}

}  // namespace

std::shared_ptr<KeyStore> key_store() { return std::atomic_load(&slot()); }
void set_key_store(std::shared_ptr<KeyStore> k) {
  std::atomic_store(&slot(), k ? std::move(k) : std::make_shared<NoKeyStore>());
}

}  // namespace qm::platform
