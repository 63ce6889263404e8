// history.json: whatever reads must write and read back to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "store/history.h"
#include "strict_json_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!qm::is_valid_utf8(text)) return 0;
  auto entries = qm::store::parse_history(text);
  if (!entries) {
    if (range_refusal_disagrees(text, entries.error().text())) std::abort();
    return 0;
  }
  // What reads is JSON by any strict reader's measure too.
  if (strict_reader_disagrees(text)) std::abort();
  auto back = qm::store::parse_history(qm::store::history_file_text(*entries));
  if (!back || *back != *entries) std::abort();
  auto compact = qm::store::parse_history("{\"entries\":" + qm::store::history_to_compact_json(*entries) + "}");
  if (!compact || *compact != *entries) std::abort();
  return 0;
}
