// One line per event on standard output, with the UTC time, flushed at once; control characters
// in the text are shown as '?'.
#pragma once

#include <string_view>

namespace qm::devservice {

void log_line(std::string_view text);

}  // namespace qm::devservice
