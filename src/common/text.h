// Small UTF-8 helpers shared by the stores, the engine and the input.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm {

// Number of Unicode scalar values (characters, not bytes) of valid UTF-8 text; a byte that does
// not start a sequence counts as one.
inline std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace qm
