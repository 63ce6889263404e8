// The account commands: one-time-password sign-in, the user's profile, plan and credits, and the
// vocabulary kept in step with the service. Each call makes at most one request on a fresh client
// and blocks its thread until the answer (at most the request's time-out): run it off the
// runtime's workers. Failures are the texts the pages show; nothing here is logged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell_env.h"

namespace qm::shell {

// "request_otp": null.
Result<nlohmann::json> request_otp(const AccountEnv& env, std::string_view phone);
// "verify_otp": {"name": text or null, "phone": text}; saves the token, name and phone.
Result<nlohmann::json> verify_otp(const AccountEnv& env, std::string_view phone, std::string_view code);
// "get_user_info": `UserInfo`, keys in the order name, email, image, planId, planName,
// creditBalance, monthlyQuota.
Result<nlohmann::ordered_json> fetch_user_info(const AccountEnv& env);
inline Result<nlohmann::ordered_json> get_user_info(const AccountEnv& env) {
  return fetch_user_info(env);
}
// "get_user_credits": `UserCredits`, keys in the order balance, monthlyQuota, usedThisMonth.
Result<nlohmann::ordered_json> get_user_credits(const AccountEnv& env);
// "fetch_vocabulary": the list of texts; the service's list replaces the local one.
Result<nlohmann::json> fetch_vocabulary(const AccountEnv& env);
// "push_vocabulary": null, whatever the service answers.
Result<nlohmann::json> push_vocabulary(const AccountEnv& env, const std::vector<std::string>& words);

// The "set-auth-token" rule, shared with the browser sign-in: every byte a tab or 0x20..0x7E.
bool is_header_safe_token(std::string_view value);

}  // namespace qm::shell
