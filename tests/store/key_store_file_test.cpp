// The Linux key store with no Secret Service on the bus: the key goes to a file of the user's own.
// Runs with DBUS_SESSION_BUS_ADDRESS pointing nowhere and a private XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/log.h"
#include "fixtures/platform_rig.h"
#include "fixtures/test_dir.h"
#include "platform/key_store.h"
#include "platform/linux/key_store_linux.h"
#include "store/settings.h"

namespace fs = std::filesystem;
using namespace qm;

TEST(KeyStoreWithoutSecretService, KeepsTheKeyInAPrivateFile) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  fs::remove_all(config);
  const fs::path file = fs::path(config) / "dev.quillmoran.app" / "token.key";

  log::Capture cap;
  auto store = platform::linux_backend::make_key_store();
  auto key = store->get_or_create_key();
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_TRUE(cap.contains("Secret Service unavailable"));
  EXPECT_EQ(cap.lines().size(), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Cached in the instance, and the same key for a fresh instance (the next run).
  EXPECT_EQ(*store->get_or_create_key(), *key);
  EXPECT_EQ(cap.lines().size(), 1u);
  auto again = platform::linux_backend::make_key_store()->get_or_create_key();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);

  // A token saved with one instance opens with the next one.
  const fs::path settings = fs::path(config) / "settings.json";
  qm::testing::PlatformRig rig;
  rig.install(store);
  store::AppSettings s;
  s.desktop_token = "file-keyed-token";
  ASSERT_TRUE(store::save_settings(s, settings).ok());
  rig.install(platform::linux_backend::make_key_store());
  EXPECT_EQ(store::load_settings(settings)->desktop_token, "file-keyed-token");
}

TEST(KeyStoreWithoutSecretService, DamagedKeyFileIsAnError) {
  const qm::testing::TestDir dir("keyfile");
  const fs::path base = dir.path();
  fs::create_directories(base / "dev.quillmoran.app");
  std::ofstream(base / "dev.quillmoran.app" / "token.key") << "not a key";
  platform::linux_backend::KeyStoreOptions opt;
  opt.config_base = base;
  auto key = platform::linux_backend::make_key_store(opt)->get_or_create_key();
  EXPECT_FALSE(key.ok());
}

TEST(KeyStoreWithoutSecretService, LookingForKeysMakesNoneAndSaysTheKeyringDidNotAnswer) {
  const qm::testing::TestDir dir("keyfind");
  const fs::path base = dir / "config";
  platform::linux_backend::KeyStoreOptions opt;
  opt.config_base = base;
  auto store = platform::linux_backend::make_key_store(opt);
  auto found = store->find_keys();
  EXPECT_TRUE(found.keys.empty());
  ASSERT_TRUE(found.unavailable);
  EXPECT_NE(found.unavailable->find("Secret Service"), std::string::npos) << *found.unavailable;
  EXPECT_FALSE(fs::exists(base));
  // Once the key file exists it is given, and the keyring is still reported as not answering.
  auto key = store->get_or_create_key();
  ASSERT_TRUE(key.ok()) << key.error().text();
  for (auto s : {store, platform::linux_backend::make_key_store(opt)}) {
    found = s->find_keys();
    ASSERT_EQ(found.keys.size(), 1u);
    EXPECT_EQ(found.keys[0], *key);
    EXPECT_TRUE(found.unavailable);
  }
}
