/*
 * Performs one HTTPS request through libcurl and follows redirects by hand, one exchange at a
 * time. http_perform first rejects header names or values that could break a header line. It then
 * builds, or reuses from a cache, an X509 store holding the system roots plus any extra ones, and
 * prepares two header lists: one with credential headers and one without. It then loops: each hop
 * calls perform_once with what is left of the overall time-out. A redirect's Location is resolved
 * against the current URL, must be https, and becomes the next URL. Inside perform_once, on_header
 * and on_write share a Transfer record that keeps the final response head and ends the transfer
 * early for a followed redirect, an unwanted body or a body that is too large. on_ssl_ctx puts the
 * shared roots and the program's host-name rule into each TLS context.
 */
#include "shell/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "build_config.h"
#include "common/text.h"
#include "common/tls_peer_name.h"

namespace qm::shell {

// The extra roots come from the build's CA file; no inline PEM is set.
HttpTrust HttpTrust::from_build() {
  return HttpTrust{build::kExtraCaFile, {}};
}

namespace {

// ASCII-only case folding: only A–Z are lowered, and every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips only spaces and tabs, as header lines allow.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// curl_global_init runs once per process, before any easy handle is created, however many threads
// call this.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// 300 and 304 are not in the list, so they come back as ordinary responses.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "1 MiB", or the count of bytes.
std::string size_text(std::uint64_t bytes) {
  // Worked example: 2097152 gives "2 MiB", but 1500000 gives "1500000 bytes" because it is not a
  // whole number of MiB.
  constexpr std::uint64_t mib = 1024 * 1024;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Per-exchange state that both callbacks reach through HEADERDATA and WRITEDATA. It lives on
// perform_once's stack for the duration of curl_easy_perform.
struct Transfer {
  const HttpRequest* request = nullptr;
  bool follow = false;  // a redirect ends this transfer with its Location in `redirect_to`
  HttpResponse response;
  bool in_final_headers = false;  // a status line of 200 or more was seen
  bool headers_done = false;      // the blank line after it
  bool stopped_unwanted = false;  // want_body said no
  bool body_refused = false;      // on_body said no
  std::optional<std::string> redirect_to;
  std::optional<std::string> too_large;  // the body went, or was announced, past max_body
  std::uint64_t received = 0;
};

// libcurl calls this once per header line: status line, fields and the closing blank line.
// Returning anything other than n aborts the transfer, and perform_once then reads the flags to
// tell why.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (t.headers_done) return n;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (1xx heads come first): only the last one counts.
    t.response.headers.clear();
    t.response.status = 0;
    // The status is the digits after the first space. "HTTP/1.1 204 No Content" gives 204 and
    // "HTTP/2 200" gives 200. With no space the status stays 0.
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t.response.status = code;
    }
    // For "HTTP/1.1 100 Continue" this is false, so the blank line after it is skipped below and
    // the next head starts afresh.
    t.in_final_headers = t.response.status >= 200;
    return n;
  }
  if (line.empty()) {
    if (!t.in_final_headers) return n;
    t.headers_done = true;
    // Only when redirects are allowed. A redirect without a Location is treated as the final
    // response.
    if (t.follow && is_redirect(t.response.status)) {
      if (const auto* loc = t.response.header("location")) {
        t.redirect_to = *loc;
        return 0;  // its body is not wanted
      }
    }
    // The transfer stops before any body. perform_once then clears the body and reports no body
    // error.
    if (t.request->want_body && !t.request->want_body(t.response.status)) {
      t.stopped_unwanted = true;
      return 0;  // ends the transfer here
    }
    std::optional<std::uint64_t> length;
    // Only a whole decimal is accepted: "12abc" or an empty value leaves the length unknown.
    if (const auto* v = t.response.header("content-length")) {
      char* end = nullptr;
      const unsigned long long x = std::strtoull(v->c_str(), &end, 10);
      if (end && *end == '\0' && !v->empty()) length = x;
    }
    // max_body 0 means no limit. Example: with max_body 1048576, a Content-Length of 2000000 gives
    // "The response announces 2000000 bytes, more than 1 MiB".
    if (t.request->max_body > 0 && length && *length > t.request->max_body) {
      t.too_large =
          "The response announces " + std::to_string(*length) + " bytes, more than " + size_text(t.request->max_body);
      return 0;
    }
    // Called once per exchange with the final head, with the announced length or nullopt.
    if (t.request->on_headers) t.request->on_headers(length);
    return n;
  }
  // Lines without a colon are dropped. Repeated names are all kept in arrival order, and header()
  // returns the first.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                  std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

// Every chunk is counted before it is passed on, so the chunk that crosses the limit is never
// delivered. Example: with max_body 100, chunks of 60 and 60 stop at a count of 120. With on_body
// set, response.body stays empty.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.received += n;
  if (t.request->max_body > 0 && t.received > t.request->max_body) {
    t.too_large = "The response is larger than " + size_text(t.request->max_body);
    return 0;
  }
  if (t.request->on_body) {
    if (!t.request->on_body(std::string_view(data, n))) {
      t.body_refused = true;
      return 0;
    }
    return n;
  }
  t.response.body.append(data, n);
  return n;
}

// The roots every request trusts: the system's plus the extra ones. Loading the system's bundle
// costs tens of milliseconds, so the store is built once per set of inputs and shared (a store
// is only read once built).
Result<std::shared_ptr<X509_STORE>> trusted_roots(const std::vector<std::string>& extra_pems) {
  // One cached store for one key. A different list of PEMs builds a new store and replaces the
  // cache. Callers still holding the old shared_ptr keep it alive. The mutex guards all three
  // statics.
  static std::mutex mu;
  static std::vector<std::string> cached_key;
  static std::shared_ptr<X509_STORE> cached;
  std::lock_guard l(mu);
  if (cached && cached_key == extra_pems) return cached;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
  // A failed build is not cached, so the next call tries again.
  if (!store || X509_STORE_set_default_paths(store.get()) != 1)
    return Error("Cannot load the system's trusted certificates");
  for (const auto& pem : extra_pems) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    int added = 0;
    // Reads certificates until the text has no more. The store takes its own reference to each, so
    // the local one is freed. A null BIO skips the loop and counts as zero certificates.
    while (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
      X509_STORE_add_cert(store.get(), cert);  // a duplicate is not worth failing for
      X509_free(cert);
      ++added;
    }
    // Each PEM source must yield at least one certificate, or the whole request fails.
    if (added == 0) return Error("Cannot load the extra trusted certificates");
  }
  cached_key = extra_pems;
  cached = store;
  return store;
}

// What one exchange's TLS context is given: the roots, and the host its certificate must name.
struct TlsSetup {
  // Borrowed from the store that http_perform holds for the whole chain.
  X509_STORE* roots = nullptr;
  std::string host;
};

// libcurl would accept a certificate whose only name is its common name: the program's own rule
// for the name applies, within the chain check.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const TlsSetup*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // set1 takes a reference to the store, so freeing the context does not free the shared store.
  SSL_CTX_set1_cert_store(ctx, tls->roots);
  // A true result from expect_peer_name fails the connection setup.
  if (qm::expect_peer_name(SSL_CTX_get0_param(ctx), tls->host)) return CURLE_SSL_CONNECT_ERROR;
  return CURLE_OK;
}

// The host of an address as the certificate names it: without an IPv6 address's brackets.
std::optional<std::string> host_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return std::nullopt;
  std::string out(host);
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

std::optional<std::string> read_whole(const std::string& path) {
  // Binary mode, read in 4 KiB blocks. Gives nullopt only when the file cannot be opened.
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  return out;
}

bool holds_line_break_or_nul(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set; the literal alone would end at it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

}  // namespace

// Case-insensitive, first match wins; nullptr when no header has the name.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

// One exchange with `url`; a redirect, when followed, ends it with the Location in `redirect_to`.
struct Hop {
  // Holds either an outcome or, for a followed redirect, redirect_to.
  HttpOutcome outcome;
  std::optional<std::string> redirect_to;
};

// A fresh easy handle per hop. The header and connect-to lists belong to http_perform and are only
// borrowed here.
Hop perform_once(const HttpRequest& request, const std::string& url, std::chrono::milliseconds timeout,
                 X509_STORE* roots, curl_slist* headers, curl_slist* connect_to) {
  Hop hop;
  HttpOutcome& out = hop.outcome;
  auto client_error = [&](std::string text) {
    out.kind = HttpOutcome::Kind::client;
    out.error = std::move(text);
    return hop;
  };
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return client_error("Failed to create the HTTP client");
  CURL* c = h.get();

  TlsSetup tls{roots, {}};
  // A URL without a readable host fails before libcurl is set up, with a transport error.
  if (auto host = host_of(url)) {
    tls.host = std::move(*host);
  } else {
    out.kind = HttpOutcome::Kind::transport;
    out.error = "URL using bad/illegal format or missing URL";
    return hop;
  }

  Transfer t;
  t.request = &request;
  // With max_redirects 0, a 3xx comes back as the response itself.
  t.follow = request.max_redirects > 0;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURLcode setup = CURLE_OK;
  // After the first option that fails, the rest are skipped, and that code is reported below.
  auto set = [&](CURLoption opt, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, one exchange at a time
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  // libcurl loads no bundle of its own: the shared store replaces it.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&tls));
  // A time-out of 0 means libcurl applies none.
  if (timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The stall time is rounded up to whole seconds: 1500 ms becomes 2 s below 1 byte per second.
  if (request.stall_timeout.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>((request.stall_timeout.count() + 999) / 1000));
  }
  if (headers) set(CURLOPT_HTTPHEADER, headers);
  if (connect_to) set(CURLOPT_CONNECT_TO, connect_to);
  // Given an explicit size, so the body may contain NUL bytes.
  if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
  }
  // POST with a body needs no method name because POSTFIELDS already makes it a POST. Every other
  // method, and POST without a body, is set by name.
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST" || !request.body) {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (setup != CURLE_OK) return client_error(curl_easy_strerror(setup));

  const CURLcode rc = curl_easy_perform(c);
  // The error buffer's text is more specific than the generic text for rc, so it is preferred.
  const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // A captured redirect wins over rc, which here is only the abort caused by returning 0.
  if (t.redirect_to) {
    hop.redirect_to = std::move(t.redirect_to);
    return hop;
  }
  // Once the final head has arrived, the outcome is a response even if the body failed. body_error
  // then says why, and the partial body is dropped. A want_body refusal is not an error, just an
  // empty body.
  if (t.headers_done) {
    out.kind = HttpOutcome::Kind::response;
    out.response = std::move(t.response);
    if (rc != CURLE_OK && !t.stopped_unwanted) {
      out.response.body_error = t.too_large      ? *t.too_large
                                : t.body_refused ? std::string("The response body was refused")
                                                 : text;
      out.response.body_too_large = t.too_large.has_value();
      out.response.body.clear();
    }
    if (t.stopped_unwanted) out.response.body.clear();
    return hop;
  }
  out.kind = HttpOutcome::Kind::transport;
  // No final head arrived, so this is a transport error.
  out.error = rc != CURLE_OK ? text : std::string("The connection closed before a response arrived");
  return hop;
}

// Scheme, host and port (the scheme's own when not given) of an address, lower case.
std::optional<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  std::string out;
  for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    for (const char* c = text; *c; ++c) out += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
    out += '|';
    curl_free(text);
  }
  return out;
}

// Headers that carry credentials: never sent past the first request's origin.
bool is_credential_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") || iequals(name, "Cookie");
}

// The Location of a redirect from `base`, made absolute; nullopt when it does not read as an address.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location, bool& https) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* full = nullptr;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
  std::string out(full);
  curl_free(full);
  https = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https";
  curl_free(scheme);
  return out;
}

}  // namespace

HttpOutcome http_perform(const HttpRequest& request, const HttpTrust& trust) {
  HttpOutcome out;
  auto client_error = [&](std::string text) {
    out.kind = HttpOutcome::Kind::client;
    out.error = std::move(text);
    return out;
  };
  auto transport_error = [&](std::string text) {
    out.kind = HttpOutcome::Kind::transport;
    out.error = std::move(text);
    return out;
  };
  // A value with a line break would add a header of its own, and a NUL would cut it short.
  for (const auto& [name, value] : request.headers) {
    // A colon in a name would move the boundary between name and value.
    if (holds_line_break_or_nul(name) || name.find(':') != std::string::npos)
      return client_error("Invalid HTTP header name");
    if (holds_line_break_or_nul(value))
      return client_error("Invalid value for the HTTP header " + name + ": it holds a line break or NUL byte");
  }
  std::vector<std::string> extra_pems;
  // The file's PEM comes before the inline one; that order is part of the cache key.
  if (!trust.extra_ca_file.empty()) {
    auto pem = read_whole(trust.extra_ca_file);
    if (!pem) return client_error("Cannot read the extra trusted certificates " + trust.extra_ca_file);
    extra_pems.push_back(std::move(*pem));
  }
  if (!trust.extra_ca_pem.empty()) extra_pems.push_back(trust.extra_ca_pem);
  auto roots = trusted_roots(extra_pems);
  if (!roots) return client_error(roots.error().text());

  using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
  // Every header, or those without credentials (for another origin than the first request's).
  auto header_list = [&](bool with_credentials) -> std::optional<HeaderList> {
    HeaderList list(nullptr, &curl_slist_free_all);
    auto add = [&](const std::string& line) {
      // curl_slist_append returns the list's head and leaves the list untouched on failure.
      // Release-then-reset moves ownership without freeing nodes that stay in the list.
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return false;
      (void)list.release();
      list.reset(next);
      return true;
    };
    for (const auto& [name, value] : request.headers) {
      if (!with_credentials && is_credential_header(name)) continue;
      // "Name;" is libcurl's form of a header with an empty value.
      if (!add(value.empty() ? name + ";" : name + ": " + value)) return std::nullopt;
    }
    // libcurl would add "Expect: 100-continue" to a large body.
    if (request.body && !add("Expect:")) return std::nullopt;
    return list;
  };
  auto headers = header_list(true);
  auto other_origin_headers = header_list(false);
  if (!headers || !other_origin_headers) return client_error("Failed to create the HTTP client");
  HeaderList connect_to(nullptr, &curl_slist_free_all);
  for (const auto& entry : request.connect_to) {
    curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
    if (!next) return client_error("Failed to create the HTTP client");
    (void)connect_to.release();
    connect_to.reset(next);
  }
  // If the first URL yields no origin, no hop counts as same-origin, so credential headers are
  // never sent.
  const std::optional<std::string> first_origin = origin_of(request.url);

  // The time-out covers the whole chain of redirects.
  const auto deadline = Clock::now() + request.timeout;
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    std::chrono::milliseconds timeout{0};
    if (request.timeout.count() > 0) {
      // Each hop gets what is left: with a 10 s time-out and a first hop of 7 s, the second gets 3
      // s.
      timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (timeout.count() <= 0) return transport_error("Operation timed out after the redirects");
    }
    // Checked per hop, so a redirect back to the first origin sends the credentials again.
    const bool same_origin = first_origin && origin_of(url) == first_origin;
    Hop hop = perform_once(request, url, timeout, roots->get(),
                           same_origin ? headers->get() : other_origin_headers->get(), connect_to.get());
    if (!hop.redirect_to) return std::move(hop.outcome);
    // redirects counts those already followed: with max_redirects 2, the third redirect ends the
    // chain with this error.
    if (redirects == request.max_redirects)
      return transport_error("Too many redirects: more than " + std::to_string(request.max_redirects));
    bool https = false;
    auto next = resolve_location(url, *hop.redirect_to, https);
    // The Location is server text, so it goes through lossy_utf8 before it enters the message.
    if (!next) return transport_error("Redirected to an address that cannot be read: " + lossy_utf8(*hop.redirect_to));
    if (!https) return transport_error("Refused a redirect to an address that is not https: " + lossy_utf8(*next));
    url = std::move(*next);
  }
}

Result<nlohmann::json> decode_json_body(const HttpResponse& response) {
  // A body error wins over parsing, so a cut-off body never reaches the parser.
  if (response.body_error) return Error(*response.body_error);
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    // The reader's own message, without its "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    // Only a leading bracketed tag followed by "] " is cut; any other message is kept whole.
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Error("error decoding response body: " + std::string(what));
  }
}

}  // namespace qm::shell
