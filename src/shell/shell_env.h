// What the account, sign-in and update bodies take from outside: the service origin, the trust
// store, the settings file, the waits (tests shorten them), the event emitter and the URL opener.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "common/result.h"
#include "shell/http_client.h"
#include "store/paths.h"

namespace qm::shell {

using Millis = std::chrono::milliseconds;

struct ShellTimings {
  Millis otp_timeout{15000};             // "request_otp", "verify_otp": the whole request
  Millis api_timeout{10000};             // the other account calls: the whole request
  Millis auth_wait{120000};              // browser sign-in: listening until the callback is read
  Millis auth_poll{100};                 // browser sign-in: how often the cancel flag is read
  Millis auth_request{10000};            // browser sign-in: each connection's bound for its request
  Millis update_check_timeout{30000};    // the update manifest: the whole request
  Millis download_stall_timeout{60000};  // an update download that receives nothing for this long fails
};

// An event to every window (the shell's emit_all); a failure to send is the emitter's own affair.
using EventEmitter = std::function<void(std::string_view event, const nlohmann::json& payload)>;
// Opens an address in the default browser.
using UrlOpener = std::function<Status(std::string_view url)>;

struct AccountEnv {
  std::string api_base = build::kApiBase;  // "https://" + host, no trailing "/"
  HttpTrust trust = HttpTrust::from_build();
  // Worked out at each use, as the stores do.
  std::function<std::filesystem::path()> settings_path = [] { return store::settings_path(); };
  ShellTimings timings;
  EventEmitter emit;  // "desktop_auth_url"
  UrlOpener open_url;
  // Tests only: the 127.0.0.1 port the sign-in tries on each attempt (0 or unset: the system picks).
  std::function<unsigned short(int attempt)> auth_port;
  // Tests only: where the account calls' connections go instead (HttpRequest::connect_to).
  std::vector<std::string> connect_to;
};

}  // namespace qm::shell
