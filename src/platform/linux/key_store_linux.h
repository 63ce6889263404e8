// The token key on Linux: kept in the Secret Service (libsecret); where none answers, in a key
// file readable by the user alone under the configuration folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/key_store.h"

namespace qm::platform::linux_backend {

struct KeyStoreOptions {
  // Folder above "dev.quillmoran.app/token.key"; when unset $XDG_CONFIG_HOME, else $HOME/.config.
  std::optional<std::filesystem::path> config_base;
  // Value of the item's "purpose" attribute.
  std::string purpose = "token-key";
  // Longest wait for the Secret Service before the key file is used instead.
  std::chrono::milliseconds timeout{5000};
};

std::shared_ptr<KeyStore> make_key_store(KeyStoreOptions options = {});

// The schema name of the Secret Service items.
inline constexpr const char* kSecretSchemaName = "dev.quillmoran.app";

}  // namespace qm::platform::linux_backend
