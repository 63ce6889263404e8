// The messages of the transcription WebSocket.
#pragma once

#include <string>
#include <string_view>

#include "store/settings.h"

namespace qm::core {

inline constexpr std::string_view kEndMessage = R"({"type":"end"})";

// The start message: compact JSON, keys in byte order, "token" only when a sign-in token is
// set (with_token false leaves it out, for the log line).
std::string build_start_message(const store::AppSettings& settings, bool with_token = true);

// Removes Unicode White_Space characters from both ends of UTF-8 text.
std::string trim_unicode_ws(std::string_view text);

}  // namespace qm::core
