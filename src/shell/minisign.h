// minisign signatures of update packages, checked with libsodium: the prehashed form ("ED",
// BLAKE2b-512 of the file signed with Ed25519), the legacy form ("Ed", the file itself signed),
// the key id, and the signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm::shell {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false: "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// The configured key: the base64 text of a minisign public-key file (two lines).
Result<MinisignKey> parse_minisign_key(std::string_view base64_key_file);
// A signature as an update manifest carries it: the base64 text of a minisign signature file.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_signature_file);

// Checks a signature of `data`, or of the file at `path`, against the key. The file is read in
// pieces for the prehashed form; the legacy form needs it whole in memory, so a file larger than
// `max_bytes` is refused unread.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view data);
Status verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig, const std::filesystem::path& path,
                            std::uint64_t max_bytes);

}  // namespace qm::shell
