// A second opinion on what the store readers accept: nlohmann-json's strict parser.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

// True when the text is not JSON by nlohmann's measure. A number beyond the range of a double is
// not counted: the stores skip such a number in an unknown key's value, as serde-style readers do,
// while nlohmann refuses it.
inline bool strict_reader_disagrees(std::string_view text) {
  try {
    (void)nlohmann::json::parse(text);
    return false;
  } catch (const nlohmann::json::out_of_range&) {
    return false;
  } catch (const nlohmann::json::exception&) {
    return true;
  }
}
