// The messages of the transcription WebSocket.
#pragma once

#include <nlohmann/json_fwd.hpp>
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

// An answer to the start message that refuses the dictation because the account has no credits
// left: an "error" whose "message" names credits ("Insufficient credits", any case).
bool is_credits_refusal(const nlohmann::json& reply);

}  // namespace qm::core
