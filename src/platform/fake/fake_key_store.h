// In-memory key store for tests: one random key per instance, with an injectable failure.
#pragma once

#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "platform/key_store.h"

namespace qm::platform::fake {

class FakeKeyStore final : public KeyStore {
 public:
  FakeKeyStore() {
    std::random_device rd;
    for (auto& b : key_) b = static_cast<unsigned char>(rd());
  }
  explicit FakeKeyStore(const TokenKey& key) : key_(key) {}

  Result<TokenKey> get_or_create_key() override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (failure_) return Error(*failure_);
    return key_;
  }
  // While set, every call fails with this text.
  void set_failure(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  TokenKey key_{};
  std::optional<std::string> failure_;
  int calls_ = 0;
};

}  // namespace qm::platform::fake
