// One contract, two key stores: the in-memory one and the Linux one on the test desktop's keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/desktop.h"
#include "fixtures/test_dir.h"
#include "platform/fake/fake_key_store.h"
#include "platform/key_store.h"
#include "platform/linux/key_store_linux.h"

namespace fs = std::filesystem;
using qm::platform::KeyStore;

namespace {

// One backend for the shared contract tests: missing says why it cannot run here, make builds a
// store, and forget removes what the store left outside the test folder.
struct Backend {
  const char* name;
  // Why this machine cannot run the backend (the real one needs the test desktop's keyring).
  std::function<std::optional<std::string>()> missing;
  // The store's files go under base, and purpose names its key. The fake backend ignores both.
  std::function<std::shared_ptr<KeyStore>(const fs::path& base, const std::string& purpose)> make;
  std::function<void(const std::string& purpose)> forget;
};

// gtest calls this to print the parameter, so test output shows the backend name instead of raw
// bytes.
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

// Removes the keyring item stored under the backend's schema name whose single string attribute
// "purpose" matches. Any error, such as no item existing, is freed and ignored.
void forget_keyring_item(const std::string& purpose) {
  SecretSchema schema{};
  schema.name = qm::platform::linux_backend::kSecretSchemaName;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0].name = "purpose";
  schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  GError* err = nullptr;
  // The trailing nullptr ends the list of attribute name and value pairs.
  secret_password_clear_sync(&schema, nullptr, &err, "purpose", purpose.c_str(), nullptr);
  if (err) g_error_free(err);
}

class KeyStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Skipping here leaves purpose_ empty, so TearDown forgets nothing.
    if (auto why = GetParam().missing()) GTEST_SKIP() << *why;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name make the keyring item unique per run and per test. The '/' that
    // gtest puts into parameterized test names is replaced below.
    purpose_ = "token-key-contract-" + std::to_string(::getpid()) + "-" + info->name();
    for (char& c : purpose_)
      if (c == '/') c = '-';
    // base_ is not created here, so a test can check that the store made nothing.
    base_ = dir_ / "config";
    store_ = GetParam().make(base_, purpose_);
  }
  void TearDown() override {
    if (!purpose_.empty()) GetParam().forget(purpose_);
  }
  qm::testing::TestDir dir_{"key_store_contract"};
  std::string purpose_;
  fs::path base_;
  std::shared_ptr<KeyStore> store_;
};

// find_keys runs twice to show that looking creates no key: the second call still sees none
// stored, and the config folder never appears.
TEST_P(KeyStoreContract, NoKeyStoredIsToldApartAndLookingMakesNone) {
  for (int i = 0; i < 2; ++i) {
    auto found = store_->find_keys();
    EXPECT_TRUE(found.none_stored()) << (found.unavailable ? *found.unavailable : "");
  }
  EXPECT_FALSE(fs::exists(base_));
}

// The key is made once and then returned unchanged, and find_keys lists it first with no
// unavailable reason.
TEST_P(KeyStoreContract, TheKeyIsMadeOnceAndFoundFirst) {
  auto key = store_->get_or_create_key();
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*store_->get_or_create_key(), *key);
  auto found = store_->find_keys();
  ASSERT_FALSE(found.keys.empty());
  EXPECT_EQ(found.keys.front(), *key);
  EXPECT_FALSE(found.unavailable);
  EXPECT_FALSE(found.none_stored());
}

// The fake backend can always run. The linux one is skipped whenever no_secret_service returns a
// reason.
INSTANTIATE_TEST_SUITE_P(Backends, KeyStoreContract,
                         ::testing::Values(Backend{"fake", [] { return std::optional<std::string>(); },
                                                   [](const fs::path&, const std::string&) {
                                                     return std::make_shared<qm::platform::fake::FakeKeyStore>();
                                                   },
                                                   [](const std::string&) {}},
                                           Backend{"linux", qm::testing::no_secret_service,
                                                   [](const fs::path& base, const std::string& purpose) {
                                                     qm::platform::linux_backend::KeyStoreOptions opt;
                                                     opt.config_base = base;
                                                     opt.purpose = purpose;
                                                     return qm::platform::linux_backend::make_key_store(opt);
                                                   },
                                                   forget_keyring_item}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
