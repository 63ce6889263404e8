// The Linux key store against the real gnome-keyring of the test desktop's session bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>

#include "common/log.h"
#include "fixtures/test_dir.h"
#include "platform/linux/key_store_linux.h"

namespace fs = std::filesystem;
using namespace qm;

// With the keyring answering, the key goes into it. No config folder is created and no outage is
// logged, and a second store finds the same key. The raw item is then looked up directly and
// removed at the end.
TEST(KeyStoreSecretService, KeyLivesInTheKeyringAndNotInAFile) {
  const std::string purpose = "token-key-test-" + std::to_string(::getpid());
  const qm::testing::TestDir dir("keyring");
  const fs::path base = dir / "config";
  platform::linux_backend::KeyStoreOptions opt;
  opt.config_base = base;
  opt.purpose = purpose;

  log::Capture cap;
  auto key = platform::linux_backend::make_key_store(opt)->get_or_create_key();
  ASSERT_TRUE(key.ok()) << key.error().text();
  // The message shows the first log line only when there is one.
  EXPECT_FALSE(cap.contains("Secret Service unavailable")) << (cap.lines().empty() ? "" : cap.lines()[0]);
  EXPECT_FALSE(fs::exists(base));

  auto again = platform::linux_backend::make_key_store(opt)->get_or_create_key();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);

  // The item is there under our schema and attribute.
  SecretSchema schema{};
  schema.name = platform::linux_backend::kSecretSchemaName;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0].name = "purpose";
  schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  GError* err = nullptr;
  // err staying null and stored being non-null together mean the item was found. The returned
  // string is freed with secret_password_free.
  gchar* stored = secret_password_lookup_sync(&schema, nullptr, &err, "purpose", purpose.c_str(), nullptr);
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(stored, nullptr);
  // The stored form is 64 characters, the same hex form the key file uses: the next test turns 64
  // 'a' characters into 32 bytes of 0xAA.
  EXPECT_EQ(std::string(stored).size(), 64u);
  secret_password_free(stored);
  // Clearing returns true only when an item was removed, which also confirms it existed.
  EXPECT_TRUE(secret_password_clear_sync(&schema, nullptr, &err, "purpose", purpose.c_str(), nullptr));
}

// A key file from a run without the keyring is read as hex: "aa" repeated gives bytes of 0xAA. The
// key is stored in the keyring and the file is deleted, so a later store gets the same key from
// the keyring.
TEST(KeyStoreSecretService, KeyFileFromAnEarlierRunMovesIntoTheKeyring) {
  const std::string purpose = "token-key-move-" + std::to_string(::getpid());
  const qm::testing::TestDir dir("keymove");
  const fs::path base = dir / "config";
  fs::create_directories(base / "dev.quillmoran.app");
  const std::string hex(64, 'a');
  std::ofstream(base / "dev.quillmoran.app" / "token.key") << hex;
  platform::linux_backend::KeyStoreOptions opt;
  opt.config_base = base;
  opt.purpose = purpose;
  auto key = platform::linux_backend::make_key_store(opt)->get_or_create_key();
  ASSERT_TRUE(key.ok()) << key.error().text();
  platform::TokenKey expect;
  expect.fill(0xAA);
  EXPECT_EQ(*key, expect);
  EXPECT_FALSE(fs::exists(base / "dev.quillmoran.app" / "token.key"));
  EXPECT_EQ(*platform::linux_backend::make_key_store(opt)->get_or_create_key(), expect);

  SecretSchema schema{};
  schema.name = platform::linux_backend::kSecretSchemaName;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0].name = "purpose";
  schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  GError* err = nullptr;
  EXPECT_TRUE(secret_password_clear_sync(&schema, nullptr, &err, "purpose", purpose.c_str(), nullptr));
}

// Here the keyring already holds a key when the file appears. find_keys lists the keyring's key
// first and the file's second, and get_or_create_key still returns the keyring's. Unlike the case
// where the keyring held no item, the file is left in place.
TEST(KeyStoreSecretService, AKeyFileBesideTheKeyringIsGivenToo) {
  const std::string purpose = "token-key-both-" + std::to_string(::getpid());
  const qm::testing::TestDir dir("keyboth");
  const fs::path base = dir / "config";
  platform::linux_backend::KeyStoreOptions opt;
  opt.config_base = base;
  opt.purpose = purpose;
  auto key = platform::linux_backend::make_key_store(opt)->get_or_create_key();
  ASSERT_TRUE(key.ok()) << key.error().text();
  // A key file left by a run without the keyring.
  fs::create_directories(base / "dev.quillmoran.app");
  std::ofstream(base / "dev.quillmoran.app" / "token.key") << std::string(64, 'b');
  platform::TokenKey file_key;
  file_key.fill(0xBB);

  auto found = platform::linux_backend::make_key_store(opt)->find_keys();
  // gtest evaluates the streamed message only on failure, and that is exactly when unavailable is
  // set and safe to dereference.
  EXPECT_FALSE(found.unavailable) << *found.unavailable;
  ASSERT_EQ(found.keys.size(), 2u);
  EXPECT_EQ(found.keys[0], *key);
  EXPECT_EQ(found.keys[1], file_key);
  // The keyring's key still seals; the file stays for what it sealed.
  EXPECT_EQ(*platform::linux_backend::make_key_store(opt)->get_or_create_key(), *key);
  EXPECT_TRUE(fs::exists(base / "dev.quillmoran.app" / "token.key"));

  SecretSchema schema{};
  schema.name = platform::linux_backend::kSecretSchemaName;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0].name = "purpose";
  schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  GError* err = nullptr;
  EXPECT_TRUE(secret_password_clear_sync(&schema, nullptr, &err, "purpose", purpose.c_str(), nullptr));
}
