/*
 * Looks up embedded assets and per-page script hashes through a hash-and-displace table and
 * inflates stored brotli data on demand. find and script_hashes share one lookup template that
 * hashes the path with the table's key, picks a slot and confirms the stored name. get combines
 * find with brotli_decode, so a miss and a corrupt stream both give nothing.
 */
#include "context/asset_map.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace qm::context {
namespace {

template <class T>
const T* lookup(std::string_view path, std::span<const Displacement> disps, std::span<const T> entries,
                std::uint64_t key, std::string_view T::*field) {
  // Returning here also keeps phf_index from taking a remainder by zero.
  if (entries.empty() || disps.empty()) return nullptr;
  auto h = phf_hash(path, key);
  if (!h) return nullptr;
  const T& e = entries[phf_index(*h, disps, static_cast<std::uint32_t>(entries.size()))];
  // Every string hashes to some slot, so the stored name must match byte for byte; otherwise an
  // unknown path would return some other asset.
  return e.*field == path ? &e : nullptr;
}

}  // namespace

std::optional<std::string> brotli_decode(std::span<const unsigned char> compressed) {
  constexpr std::size_t kBuf = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  unsigned char in_buf[kBuf];
  unsigned char out_buf[kBuf];
  std::size_t pos = 0;
  std::size_t avail_in = 0;
  const unsigned char* next_in = in_buf;
  for (;;) {
    // Input is refilled in chunks of at most 4096 bytes, and only once the decoder has used up the
    // previous chunk.
    if (avail_in == 0 && pos < compressed.size()) {
      avail_in = std::min(kBuf, compressed.size() - pos);
      std::copy_n(compressed.data() + pos, avail_in, in_buf);
      pos += avail_in;
      next_in = in_buf;
    }
    std::size_t avail_out = kBuf;
    unsigned char* next_out = out_buf;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is appended before the status is checked, because every status, success included, can
    // come with decoded bytes.
    out.append(reinterpret_cast<const char*>(out_buf), kBuf - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (avail_in == 0 && pos >= compressed.size()) return std::nullopt;  // truncated stream
        break;
      default:
        return std::nullopt;
    }
  }
}

const AssetEntry* EmbeddedAssetMap::find(std::string_view path) const {
  return lookup<AssetEntry>(path, displacements, entries, key, &AssetEntry::path);
}

std::optional<std::string> EmbeddedAssetMap::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  return brotli_decode({e->data, e->size});
}

std::vector<std::string> EmbeddedAssetMap::script_hashes(std::string_view page) const {
  std::vector<std::string> out(global_script_hashes.begin(), global_script_hashes.end());
  // A page missing from the page table yields only the global hashes.
  if (const PageHashes* p = lookup<PageHashes>(page, page_displacements, pages, page_key, &PageHashes::page))
    out.insert(out.end(), p->hashes.begin(), p->hashes.end());
  return out;
}

}  // namespace qm::context
