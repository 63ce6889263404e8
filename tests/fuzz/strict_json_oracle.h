// A second opinion on what the store readers accept: nlohmann-json's strict parser.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

// True when the text is not JSON by nlohmann's measure. Like the stores, it refuses a number too
// large for a double, wherever it stands, and reads one too small as zero.
inline bool strict_reader_disagrees(std::string_view text) {
  return !nlohmann::json::accept(text);
}

// True when a store refused a number as out of range in a text that nlohmann reads whole.
inline bool range_refusal_disagrees(std::string_view text, std::string_view store_error) {
  return store_error.starts_with("number out of range") && nlohmann::json::accept(text);
}
