// usage.json: whatever reads must write and read back to the same counters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "store/usage.h"
#include "strict_json_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!qm::is_valid_utf8(text)) return 0;
  auto stats = qm::store::parse_usage(text);
  if (!stats) {
    if (range_refusal_disagrees(text, stats.error().text())) std::abort();
    return 0;
  }
  // What reads is JSON by any strict reader's measure too.
  if (strict_reader_disagrees(text)) std::abort();
  auto back = qm::store::parse_usage(qm::store::usage_file_text(*stats));
  if (!back || !(*back == *stats)) std::abort();
  auto compact = qm::store::parse_usage(qm::store::usage_to_compact_json(*stats));
  if (!compact || !(*compact == *stats)) std::abort();
  return 0;
}
