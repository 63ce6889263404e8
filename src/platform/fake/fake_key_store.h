// In-memory key store for tests: one random key per instance, made on first use (or the one
// given), further keys kept in a second place, and an injectable outage.
#pragma once

#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/key_store.h"

namespace qm::platform::fake {

class FakeKeyStore final : public KeyStore {
 public:
  FakeKeyStore() = default;
  explicit FakeKeyStore(const TokenKey& key) : key_(key) {}

  Result<TokenKey> get_or_create_key() override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (failure_) return Error(*failure_);
    if (!key_) {
      std::random_device rd;
      TokenKey k{};
      for (auto& b : k) b = static_cast<unsigned char>(rd());
      key_ = k;
    }
    return *key_;
  }

  KeyLookup find_keys() override {
    std::lock_guard lock(mu_);
    ++calls_;
    KeyLookup out;
    if (failure_)
      out.unavailable = *failure_;
    else if (key_)
      out.keys.push_back(*key_);
    out.keys.insert(out.keys.end(), others_.begin(), others_.end());
    return out;
  }

  // While set, the main place does not answer with this text: no key is made or given from it.
  void set_failure(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  // A key in the second place: it opens what it sealed, outage or not, but never seals.
  void add_key(const TokenKey& key) {
    std::lock_guard lock(mu_);
    others_.push_back(key);
  }
  std::optional<TokenKey> key() const {
    std::lock_guard lock(mu_);
    return key_;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<TokenKey> key_;
  std::vector<TokenKey> others_;
  std::optional<std::string> failure_;
  int calls_ = 0;
};

}  // namespace qm::platform::fake
