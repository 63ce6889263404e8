// settings.json: whatever reads must write and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "platform/fake/fake_key_store.h"
#include "store/settings.h"
#include "strict_json_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    qm::platform::set_key_store(std::make_shared<qm::platform::fake::FakeKeyStore>());
    qm::log::get(qm::log::kStore)->set_level(spdlog::level::off);
    return true;
  }();
  (void)ready;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!qm::is_valid_utf8(text)) return 0;
  auto rec = qm::store::parse_settings(text);
  if (!rec) {
    if (range_refusal_disagrees(text, rec.error().text())) std::abort();
    return 0;
  }
  // What reads is JSON by any strict reader's measure too.
  if (strict_reader_disagrees(text)) std::abort();
  auto written = qm::store::settings_file_text(*rec);
  if (!written) std::abort();
  auto back = qm::store::parse_settings(*written);
  if (!back || !(*back == *rec)) std::abort();
  // The compact form reads back too (the token aside: there it is in the clear).
  auto plain = *rec;
  plain.desktop_token.reset();
  auto compact = qm::store::parse_settings(qm::store::settings_to_compact_json(plain));
  if (!compact || !(*compact == plain)) std::abort();
  return 0;
}
