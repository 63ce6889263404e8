// The browser sign-in: an HTTP listener on the loopback, the service's sign-in page in the default
// browser, and the token the browser brings back in the query of its GET of the callback path (any
// other request gets 404).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/shell_env.h"

namespace qm::shell {

struct AuthCallback {
  std::string token;
  std::string name;
  std::string email;
  std::string image;
};

// The page the browser is shown once the token has arrived, and the whole reply that carries it.
std::string_view auth_success_page();
std::string auth_success_reply();

// The first line of a request to the listener, and the sign-in values of its query.
Result<AuthCallback> parse_auth_callback(std::string_view request);

// application/x-www-form-urlencoded pairs of a query, in order ('+' is a space, percent escapes
// decoded, the result made valid UTF-8).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The service's sign-in page for a listener on this port.
std::string sign_in_address(std::string_view api_base, unsigned short port);

// "start_desktop_auth": {"email", "image", "name"} as the callback gave them; saves the token and
// the user. Blocks its thread until the callback, the cancel or the time-out: run it off the
// runtime's workers.
Result<nlohmann::json> start_desktop_auth(const AccountEnv& env);

// "cancel_desktop_auth": ends every sign-in waiting at this moment, also one whose flag a newer
// start clears before it looks again.
void cancel_desktop_auth();

}  // namespace qm::shell
