// The embedded web interface: asset paths to brotli-compressed bytes, laid out by the build step as a
// perfect hash, with the script hashes the pages' security policy needs. Constant, read-only data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/phf.h"

namespace qm::context {

struct AssetEntry {
  std::string_view path;  // absolute, "/index.html"
  const unsigned char* data;
  std::size_t size;
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;  // "'sha256-...'" of the page's inline scripts
};

struct EmbeddedAssetMap {
  std::span<const Displacement> displacements;
  std::span<const AssetEntry> entries;
  std::uint64_t key = 0;
  std::span<const std::string_view> global_script_hashes;  // one per script, in path order
  std::span<const Displacement> page_displacements;
  std::span<const PageHashes> pages;
  std::uint64_t page_key = 0;

  // The plain bytes of an asset; nothing when the path is not stored (byte for byte) or does not decode.
  std::optional<std::string> get(std::string_view path) const;
  // The global script hashes followed by the page's own.
  std::vector<std::string> script_hashes(std::string_view page) const;
  // The stored entry for a path, if any (no decoding).
  const AssetEntry* find(std::string_view path) const;
};

// One brotli stream decoded with 4096-byte buffers; nothing on any decoding error.
std::optional<std::string> brotli_decode(std::span<const unsigned char> compressed);

// The program's interface, generated at build time.
const EmbeddedAssetMap& embedded_assets();

}  // namespace qm::context
