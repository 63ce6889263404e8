/*
 * Implements the account commands over HTTP. Each call builds one request with make_request, adds
 * a JSON body or a bearer token read from the settings file, sends it with http_perform, and lets
 * response_of turn the outcome into a response or a failure text. Answers are read with string_at
 * and number_at, which give a fallback instead of failing on missing or mistyped keys. verify_otp
 * and fetch_vocabulary write their results back into the settings file. The other calls only read
 * it, each loading it afresh, so a settings file that does not load looks the same as being logged
 * out.
 */
#include "shell/service_api.h"

#include <optional>
#include <utility>

#include "common/text.h"
#include "store/settings.h"

namespace qm::shell {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Compact, keys in alphabetical order (nlohmann::json keeps its keys sorted), never throws.
std::string body_text(const json& body) {
  // With error_handler_t::replace, invalid UTF-8 in any string becomes U+FFFD instead of raising
  // an exception; with ensure_ascii false, other non-ASCII characters are written unescaped.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

HttpRequest make_request(const AccountEnv& env, std::string method, std::string_view path, Millis timeout) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = env.api_base + std::string(path);
  r.timeout = timeout;
  r.max_body = kMaxAnswerBytes;
  r.connect_to = env.connect_to;
  return r;
}

// Appends a header rather than replacing one, so a second call would send Content-Type twice.
void add_json_body(HttpRequest& r, const json& body) {
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body_text(body);
}

// The token goes into the header exactly as stored.
void add_bearer(HttpRequest& r, const std::string& token) {
  r.headers.emplace_back("Authorization", "Bearer " + token);
}

// The outcome as a response, or the command's failure: a request that could not be built fails
// with the client's text, no response with "Network error: " + the client's text.
Result<HttpResponse> response_of(HttpOutcome o) {
  // Only a transport failure reaches the final return; a client failure keeps the client's own
  // text without the prefix.
  switch (o.kind) {
    case HttpOutcome::Kind::response:
      return std::move(o.response);
    case HttpOutcome::Kind::client:
      return Error(std::move(o.error));
    case HttpOutcome::Kind::transport:
      break;
  }
  return Error("Network error: " + o.error);
}

// A failed load gives the defaults (its error is dropped).
store::AppSettings load_or_defaults(const AccountEnv& env) {
  auto s = store::load_settings(env.settings_path());
  return s ? std::move(*s) : store::AppSettings{};
}

// Walks nested objects key by key, e.g. {"user":{"name":"Ann"}} with {"user","name"} gives "Ann".
// A non-object step, a missing key or a non-string leaf gives nullopt. A failed non-throwing parse
// yields a discarded value, which is not an object, so it also gives nullopt.
std::optional<std::string> string_at(const json& j, std::initializer_list<const char*> keys) {
  const json* cur = &j;
  for (const char* k : keys) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(k);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (!cur->is_string()) return std::nullopt;
  return cur->get<std::string>();
}

// Same walk as string_at, but gives 0 when a key is missing; integer and floating values both come
// back as double, and a string such as "5" gives 0.
double number_at(const json& j, std::initializer_list<const char*> keys) {
  const json* cur = &j;
  for (const char* k : keys) {
    if (!cur->is_object()) return 0;
    auto it = cur->find(k);
    if (it == cur->end()) return 0;
    cur = &*it;
  }
  return cur->is_number() ? cur->get<double>() : 0;
}

// The text of a failed answer's body; a body that could not be read (past its bound too) counts as
// empty.
std::string failure_text(const HttpResponse& r) {
  return r.body_error ? std::string() : lossy_utf8(r.body);
}

// Success is 200 through 299 inclusive: 204 counts, 199 and 300 do not.
bool not_success(long status) {
  return status < 200 || status > 299;
}

}  // namespace

// Rejects CR, LF, the other control bytes, DEL (0x7F) and every byte from 0x80 up; an empty value
// passes.
bool is_header_safe_token(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The body is asked for only outside 2xx, and a success answers null whatever was sent. On failure
// a JSON "message" wins, otherwise the raw text: a 400 with {"message":"Invalid phone"} gives
// "Invalid phone", while a plain "Bad Gateway" body gives "Bad Gateway".
Result<json> request_otp(const AccountEnv& env, std::string_view phone) {
  auto req = make_request(env, "POST", "/api/auth/phone-number/send-otp", env.timings.otp_timeout);
  add_json_body(req, json{{"phoneNumber", phone}});
  req.want_body = not_success;
  auto r = response_of(http_perform(req, env.trust));
  if (!r) return std::move(r).error();
  if (r->success()) return json(nullptr);
  const std::string text = failure_text(*r);
  if (auto msg = string_at(json::parse(text, nullptr, false), {"message"})) return Error(std::move(*msg));
  return Error(text);
}

// A failure's text is chosen in the order "message", then "error", then the fixed "Invalid code".
Result<json> verify_otp(const AccountEnv& env, std::string_view phone, std::string_view code) {
  auto req = make_request(env, "POST", "/api/auth/phone-number/verify", env.timings.otp_timeout);
  add_json_body(req, json{{"code", code}, {"phoneNumber", phone}});
  auto r = response_of(http_perform(req, env.trust));
  if (!r) return std::move(r).error();
  if (!r->success()) {
    const json body = json::parse(failure_text(*r), nullptr, false);
    if (auto msg = string_at(body, {"message"})) return Error(std::move(*msg));
    if (auto err = string_at(body, {"error"})) return Error(std::move(*err));
    return Error("Invalid code");
  }
  std::optional<std::string> token;
  // A missing or rejected header leaves token empty, and the save below then clears any token
  // stored before; a missing name clears the stored name the same way.
  if (const auto* v = r->header("set-auth-token"); v && is_header_safe_token(*v)) token = *v;
  auto body = decode_json_body(*r);
  if (!body) return std::move(body).error();
  const std::optional<std::string> name = string_at(*body, {"user", "name"});
  // When the answer has no phone, the number the user typed is saved instead.
  const std::string answer_phone = string_at(*body, {"user", "phoneNumber"}).value_or(std::string(phone));
  auto saved = store::update_settings(env.settings_path(), [&](store::AppSettings& s) {
    s.desktop_token = token;
    s.user_name = name;
    s.user_phone = answer_phone;
  });
  // The code was accepted by the service, but a failed save still fails the command.
  if (!saved) return Error(saved.error().text());
  return json{{"name", name ? json(*name) : json(nullptr)}, {"phone", answer_phone}};
}

// Missing fields take fallbacks: empty name and email, null image, plan "free"/"Free", and 0 for
// both numbers. ordered_json keeps the insertion order below.
Result<ordered_json> fetch_user_info(const AccountEnv& env) {
  const auto settings = load_or_defaults(env);
  if (!settings.desktop_token) return Error("Not logged in");
  auto req = make_request(env, "GET", "/api/user/me", env.timings.api_timeout);
  add_bearer(req, *settings.desktop_token);
  req.want_body = [](long status) { return !not_success(status); };
  auto r = response_of(http_perform(req, env.trust));
  if (!r) return std::move(r).error();
  if (!r->success()) return Error("Failed to fetch user info");
  auto body = decode_json_body(*r);
  if (!body) return std::move(body).error();
  const json& b = *body;
  ordered_json out;
  out["name"] = string_at(b, {"user", "name"}).value_or("");
  out["email"] = string_at(b, {"user", "email"}).value_or("");
  const auto image = string_at(b, {"user", "image"});
  out["image"] = image ? ordered_json(*image) : ordered_json(nullptr);
  out["planId"] = string_at(b, {"plan", "id"}).value_or("free");
  out["planName"] = string_at(b, {"plan", "name"}).value_or("Free");
  out["creditBalance"] = number_at(b, {"credits", "balance"});
  out["monthlyQuota"] = number_at(b, {"credits", "monthlyQuota"});
  return out;
}

// Fails with "Not logged in" before any request when no token is stored; absent numbers in the
// answer read as 0.
Result<ordered_json> get_user_credits(const AccountEnv& env) {
  const auto settings = load_or_defaults(env);
  if (!settings.desktop_token) return Error("Not logged in");
  auto req = make_request(env, "GET", "/api/credits", env.timings.api_timeout);
  add_bearer(req, *settings.desktop_token);
  req.want_body = [](long status) { return !not_success(status); };
  auto r = response_of(http_perform(req, env.trust));
  if (!r) return std::move(r).error();
  if (!r->success()) return Error("Failed to fetch credits");
  auto body = decode_json_body(*r);
  if (!body) return std::move(body).error();
  ordered_json out;
  out["balance"] = number_at(*body, {"balance"});
  out["monthlyQuota"] = number_at(*body, {"monthlyQuota"});
  out["usedThisMonth"] = number_at(*body, {"usedThisMonth"});
  return out;
}

// Without a token, or on a non-2xx answer, the locally stored list is returned unchanged. A
// network or decoding failure is an error. Example: {"words":["a",3,"b"]} stores and returns
// ["a","b"], while {} or [] stores an empty list.
Result<json> fetch_vocabulary(const AccountEnv& env) {
  const auto settings = load_or_defaults(env);
  const json local = settings.prompt_words;
  if (!settings.desktop_token) return local;
  auto req = make_request(env, "GET", "/api/vocabulary", env.timings.api_timeout);
  add_bearer(req, *settings.desktop_token);
  req.want_body = [](long status) { return !not_success(status); };
  auto r = response_of(http_perform(req, env.trust));
  if (!r) return std::move(r).error();
  if (!r->success()) return local;
  auto body = decode_json_body(*r);
  if (!body) return std::move(body).error();
  // The service's list replaces the local one whole: no "words" array is the empty list.
  std::vector<std::string> words;
  if (body->is_object()) {
    if (const auto it = body->find("words"); it != body->end() && it->is_array())
      for (const auto& w : *it)
        if (w.is_string()) words.push_back(w.get<std::string>());
  }
  // A file that exists but does not load is left as it is; the answer stands either way.
  (void)store::update_settings(env.settings_path(), [&](store::AppSettings& s) { s.prompt_words = words; });
  return json(words);
}

// Without a token nothing is sent and the answer is null. want_body is always false, so no body is
// read. Only a request that could not be built fails; transport failures and every status are
// ignored.
Result<json> push_vocabulary(const AccountEnv& env, const std::vector<std::string>& words) {
  const auto settings = load_or_defaults(env);
  if (!settings.desktop_token) return json(nullptr);
  auto req = make_request(env, "PUT", "/api/vocabulary", env.timings.api_timeout);
  add_bearer(req, *settings.desktop_token);
  add_json_body(req, json{{"words", words}});
  req.want_body = [](long) { return false; };
  const auto o = http_perform(req, env.trust);
  if (o.kind == HttpOutcome::Kind::client) return Error(o.error);
  return json(nullptr);
}

}  // namespace qm::shell
