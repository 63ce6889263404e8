// The HTTPS client of the account calls and the updater: libcurl, one fresh handle per request,
// https only, peer and host verified (the host against the certificate's alternative names only),
// TLS 1.2 or newer, redirects followed only when asked (and only to https addresses), the body
// bounded when asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qm::shell {

// The bound of an account answer or an update manifest.
inline constexpr std::uint64_t kMaxAnswerBytes = 1024 * 1024;

// What the client trusts besides the system roots.
struct HttpTrust {
  std::string extra_ca_file;  // PEM file (the build's QM_EXTRA_CA_FILE)
  std::string extra_ca_pem;   // PEM text (tests)

  static HttpTrust from_build();
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent as given; a value holding CR, LF or NUL refuses the request
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};        // the whole request, connect to last body byte; 0: none
  std::chrono::milliseconds stall_timeout{0};  // fails when no byte arrives for this long; 0: none
  // Redirects (301, 302, 303, 307, 308 with a Location) followed, each to an https address and
  // with the request as given, except that the credential headers (Authorization,
  // Proxy-Authorization, Cookie) go only to the first request's scheme, host and port; one more
  // fails the request. 0: a redirect is the response.
  int max_redirects = 0;
  // The most body bytes taken (an announced length above it refuses the body unread); 0: no bound.
  std::uint64_t max_body = 0;
  // Asked once the final status is known: false ends the transfer there, the body unread.
  std::function<bool(long status)> want_body;
  // Once the final headers are in and the body is wanted: the announced body length, if any.
  std::function<void(std::optional<std::uint64_t> length)> on_headers;
  // Takes the body piece by piece instead of collecting it; false ends the transfer with an error.
  std::function<bool(std::string_view chunk)> on_body;
  // Tests: where connections go instead, libcurl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
  // entries; the addresses, the Host header and the certificate's name stay those of the URL.
  std::vector<std::string> connect_to;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // the final response's headers, values as received (outer blanks trimmed)
  std::string body;     // empty when on_body took it or it was not wanted
  // The status is known but the body could not be read (time-out, cut short, refused by on_body):
  // the client's error text.
  std::optional<std::string> body_error;
  bool body_too_large = false;  // body_error says the body went past max_body

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (case-insensitive), raw bytes.
  const std::string* header(std::string_view name) const;
};

struct HttpOutcome {
  enum class Kind {
    response,   // a status arrived (the body may still have failed)
    client,     // the request could not be built (handle, option, header value): `error`
    transport,  // no status: connect, TLS, time-out, a refused redirect, any other transport failure: `error`
  };
  Kind kind = Kind::transport;
  HttpResponse response;
  std::string error;
};

// Performs one request on a fresh handle, blocking the calling thread until it ends.
HttpOutcome http_perform(const HttpRequest& request, const HttpTrust& trust);

// The whole body as one JSON value: the body's read error, or "error decoding response body: "
// and the reader's message.
Result<nlohmann::json> decode_json_body(const HttpResponse& response);

}  // namespace qm::shell
