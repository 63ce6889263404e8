/*
 * Holds the process-wide key store in a slot, with NoKeyStore as the fallback: both of its calls
 * fail with one text, and find_keys() reports it as unavailable, never as no key stored.
 */
#include "platform/key_store.h"

#include "platform/slot.h"

namespace qm::platform {
namespace {

class NoKeyStore final : public KeyStore {
 public:
  Result<TokenKey> get_or_create_key() override { return Error("No key store is available"); }
  KeyLookup find_keys() override { return {{}, "No key store is available"}; }
};

using Slot = ProcessSlot<KeyStore, NoKeyStore>;

}  // namespace

std::shared_ptr<KeyStore> key_store() {
  return Slot::get();
}
void set_key_store(std::shared_ptr<KeyStore> k) {
  Slot::set(std::move(k));
}

}  // namespace qm::platform
