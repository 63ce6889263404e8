// The account commands against the project's TLS test service: what is sent (method, path,
// headers, exact body bytes), each status and body rule, time-outs, and what is saved.
#include "shell/service_api.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "shell/account_fixture.h"

namespace qm::test {
namespace {

using nlohmann::json;
using testing::HttpReply;
using namespace std::chrono_literals;

// An expected outcome: the answer's JSON text, or the error text (or its start, for client texts).
struct Expect {
  // Set when the call must succeed: the compact dump() of its value must equal this text byte for
  // byte, so key order and number forms such as 100.0 against 100 count.
  std::optional<std::string> answer;
  // Set when the call must fail: the whole error text, or only its start when error_is_prefix is
  // true. The factories below set exactly one of answer and error.
  std::optional<std::string> error;
  // True for errors whose tail is the HTTP client's own wording, which varies, so only a fixed
  // opening can be compared.
  bool error_is_prefix = false;
};

// Tags every failure with the row name, since the tests call this in loops over table rows. An
// ASSERT here returns from check alone, not from the test, so the loop still goes on to the
// request checks for that row.
template <class J>
void check(const Result<J>& r, const Expect& e, const std::string& row) {
  if (e.answer) {
    ASSERT_TRUE(r.ok()) << row << ": " << r.error().text();
    EXPECT_EQ(r->dump(), *e.answer) << row;
    return;
  }
  // The streamed message is built only when the assertion fails, that is when r holds a value, so
  // dumping it there reads an answer that exists.
  ASSERT_FALSE(r.ok()) << row << ": answered " << r->dump();
  if (e.error_is_prefix) {
    // rfind with start 0 can only match at position 0, so this is a starts-with test: it gives 0
    // on a match and npos otherwise.
    EXPECT_EQ(r.error().text().rfind(*e.error, 0), 0u) << row << ": " << r.error().text();
  } else {
    EXPECT_EQ(r.error().text(), *e.error) << row;
  }
}

// Only status, body and any extra headers are set; every other HttpReply field keeps its default,
// so the service answers at once, in full, with a length.
HttpReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}
// The reply holds back for d before answering. env_for gives such rows the short waits, so the 4s
// delays in the tables end in a time-out.
HttpReply delayed(std::chrono::milliseconds d) {
  HttpReply r;
  r.delay = d;
  return r;
}
// The body is cut after at bytes. For example, cut(400, {"message":"lost"}, 5) sends only {"mes,
// and request_otp then expects the empty text.
HttpReply cut(int status, std::string body, std::size_t at) {
  HttpReply r = reply(status, std::move(body));
  r.cut_body_at = at;
  return r;
}
// The connection ends with no answer; the tables expect the client's network error for it.
HttpReply dropped() {
  HttpReply r;
  r.drop = true;
  return r;
}
// The body comes d after the rest of the reply. Its rows show the difference between a success,
// which waits for the body and times out, and a failure status, which is decided without it.
HttpReply slow_body(int status, std::string body, std::chrono::milliseconds d) {
  HttpReply r = reply(status, std::move(body));
  r.body_delay = d;
  return r;
}

Expect answers(std::string json_text) {
  return {std::move(json_text), std::nullopt, false};
}
Expect fails(std::string text) {
  return {std::nullopt, std::move(text), false};
}
Expect fails_starting(std::string text) {
  return {std::nullopt, std::move(text), true};
}
// Only the prefix is fixed; the client adds its own reason after it.
const Expect kNetworkError = fails_starting("Network error: ");

// A vocabulary answer of 1 MiB and 21 bytes.
std::string big_words() {
  // The sizes are 11 bytes of {"words":[", then 1048576 + 7 letters, then 3 bytes of "]}. That
  // totals 1048597, the figure in the "announces" error texts below.
  return R"({"words":[")" + std::string(1024 * 1024 + 7, 'w') + R"("]})";
}
// A user answer of exactly n bytes, white space filling it.
std::string padded_user(std::size_t n) {
  // The JSON is 23 bytes, so n must be at least 23. Trailing spaces keep it valid JSON:
  // padded_user(1048577) is one byte past 1 MiB, while padded_user(1048576) is exactly the limit
  // and is still accepted.
  const std::string body = R"({"user":{"name":"Ann"}})";
  return body + std::string(n - body.size(), ' ');
}
// Sent in chunks, so no length is announced up front; the size limit then shows up as "larger than
// 1 MiB" instead of the "announces" text.
HttpReply chunked(int status, std::string body) {
  HttpReply r = reply(status, std::move(body));
  r.chunked = true;
  return r;
}

class ServiceApiTest : public AccountTest {
 protected:
  // Short waits for the replies that hold back, so that their time-outs come first.
  shell::AccountEnv env_for(const HttpReply& r) const {
    // Chosen from the reply alone: any delay or body delay above zero takes short_env(), and
    // everything else gets the normal env().
    return r.delay.count() > 0 || r.body_delay.count() > 0 ? short_env() : env();
  }
};

// --- request_otp -------------------------------------------------------------------------------
TEST_F(ServiceApiTest, RequestOtpSendsThePhoneAndReadsFailureBodies) {
  struct Row {
    std::string name;
    HttpReply reply;
    Expect expect;
  };
  // On success request_otp answers null whatever the body. On failure, a string "message" is the
  // text; otherwise the raw body is the text, with invalid UTF-8 replaced by EF BF BD and a
  // redirect not followed. Bodies that are cut or over 1 MiB count as empty.
  const std::vector<Row> rows = {
      {"200", reply(200, "ignored"), answers("null")},
      {"204", reply(204, ""), answers("null")},
      {"message string", reply(400, R"({"message":"Too many requests"})"), fails("Too many requests")},
      {"message number", reply(400, R"({"message":5})"), fails(R"({"message":5})")},
      {"empty body", reply(400, ""), fails("")},
      {"plain text", reply(500, "upstream down"), fails("upstream down")},
      {"redirect not followed", reply(302, "moved", {{"Location", "https://localhost:1/x"}}), fails("moved")},
      {"body cut short counts as empty", cut(400, R"({"message":"lost"})", 5), fails("")},
      {"invalid UTF-8 made valid", reply(400, "bad \xFF byte"), fails("bad \xEF\xBF\xBD byte")},
      {"failure body past 1 MiB counts as empty", reply(400, big_words()), fails("")},
      {"failure body past 1 MiB in chunks counts as empty", chunked(400, big_words()), fails("")},
      {"no answer in time", delayed(4s), kNetworkError},
      {"connection dropped", dropped(), kNetworkError},
  };
  for (const auto& row : rows) {
    // A fresh service per row, so http_requests() holds only this row's request.
    svc_ = std::make_unique<testing::WsTestService>();
    svc_->set_http_route("POST", "/api/auth/phone-number/send-otp", row.reply);
    // The phone holds a quote, a backslash and é. The body check below shows that quote and
    // backslash are escaped and é goes out as its raw UTF-8 bytes C3 A9.
    check(shell::request_otp(env_for(row.reply), "+86 138\"\\é"), row.expect, row.name);
    auto reqs = svc_->http_requests();
    ASSERT_EQ(reqs.size(), 1u) << row.name;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/auth/phone-number/send-otp");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // request_otp carries no bearer token, even though it is an account call.
    EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(reqs[0].body, "{\"phoneNumber\":\"+86 138\\\"\\\\\xC3\xA9\"}") << row.name;
  }
  // Neither success nor failure writes a settings file here.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(ServiceApiTest, NetworkErrorsCarryTheClientsText) {
  auto e = env();
  // A port with nothing listening: the error keeps the prefix and adds the client's own reason
  // after it, hence the length check.
  e.api_base = "https://localhost:" + std::to_string(closed_port());
  auto r = shell::request_otp(e, "1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Network error: ", 0), 0u);
  EXPECT_GT(r.error().text().size(), std::string("Network error: ").size());

  // A service whose certificate we do not trust.
  e = env();
  // The client trusts a CA other than the one that signed the service's certificate. The handshake
  // fails, so the service records no request.
  e.trust.extra_ca_pem = testing::untrusted_certs().ca_text();
  r = shell::request_otp(e, "1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Network error: ", 0), 0u) << r.error().text();
  EXPECT_TRUE(svc_->http_requests().empty());

  // http is never spoken, not even to a host that would answer.
  e = env();
  // An http address to the running service still fails with a network error.
  e.api_base = "http://localhost:" + std::to_string(svc_->port());
  r = shell::request_otp(e, "1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Network error: ", 0), 0u) << r.error().text();
}

// The host is checked against the certificate's alternative names only, within the chain check
// (the rule the WebSocket client uses too): a certificate for another name, one that names the
// host only as its common name, or one whose name holds a partial wildcard is refused before a
// request is sent; a wildcard that is the whole leftmost label is taken. Every row connects to
// 127.0.0.1.
TEST_F(ServiceApiTest, TakesOnlyACertificateThatNamesTheHost) {
  struct Row {
    const testing::TestCerts& certs;
    std::string host;
    bool taken;
  };
  // The wildcard certificate takes a.b.localhost but refuses b.localhost, so its wildcard stands
  // for exactly one leftmost label.
  const Row rows[] = {
      {testing::other_name_certs(), "localhost", false},
      {testing::common_name_only_certs(), "localhost", false},
      {testing::wildcard_certs(), "a.b.localhost", true},
      {testing::wildcard_certs(), "b.localhost", false},
      {testing::partial_wildcard_certs(), "xa.b.localhost", false},
  };
  for (const auto& row : rows) {
    // Each row gets its own service built on that row's certificates.
    testing::WsTestService service(row.certs);
    service.set_http_route("POST", "/api/auth/phone-number/send-otp", reply(200, ""));
    auto e = env();
    e.api_base = "https://" + row.host + ":" + std::to_string(service.port());
    // Read in the host:port:to-host:to-port form, the empty fields match any name and keep the
    // port, so the made-up host names need no resolving.
    e.connect_to = {"::127.0.0.1:"};
    e.trust.extra_ca_pem = row.certs.ca_text();
    const auto r = shell::request_otp(e, "1");
    if (row.taken) {
      EXPECT_TRUE(r.ok()) << row.host << ": " << r.error().text();
      EXPECT_EQ(service.http_requests().size(), 1u) << row.host;
      continue;
    }
    ASSERT_FALSE(r.ok()) << row.certs.cert_pem << " " << row.host;
    // The refusal comes from the chain check itself, which is why the service records no request.
    EXPECT_EQ(r.error().text().rfind("Network error: SSL certificate problem: ", 0), 0u) << r.error().text();
    EXPECT_TRUE(service.http_requests().empty()) << row.host;
  }
}

// The service's real address has no port: every bearer call to it carries the token. Its
// connections go to the test service's port.
TEST_F(ServiceApiTest, AnAddressWithoutAPortGetsTheToken) {
  sign_in("tok-3");
  svc_->set_http_route("GET", "/api/user/me", reply(200, "{}"));
  svc_->set_http_route("GET", "/api/credits", reply(200, "{}"));
  svc_->set_http_route("GET", "/api/vocabulary", reply(200, R"({"words":[]})"));
  svc_->set_http_route("PUT", "/api/vocabulary", reply(200, ""));
  auto e = env();
  e.api_base = "https://localhost";
  // This mapping sends localhost:443 to the test service's port. The URL keeps no port, and the
  // Host header must then be plain "localhost".
  e.connect_to = {"localhost:443:127.0.0.1:" + std::to_string(svc_->port())};
  EXPECT_TRUE(shell::get_user_info(e).ok());
  EXPECT_TRUE(shell::get_user_credits(e).ok());
  EXPECT_TRUE(shell::fetch_vocabulary(e).ok());
  // push_vocabulary's answer does not depend on the outcome, but it still sends a request; that
  // makes four in all.
  EXPECT_TRUE(shell::push_vocabulary(e, {"a"}).ok());
  const auto reqs = svc_->http_requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Host"), "localhost") << r.target;
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-3") << r.method << " " << r.target;
  }
}

// --- verify_otp --------------------------------------------------------------------------------
TEST_F(ServiceApiTest, VerifyOtpSavesWhatTheServiceAnswers) {
  const std::string ok_body = R"({"user":{"name":"Ann","phoneNumber":"+1 555"}})";
  struct Row {
    std::string name;
    HttpReply reply;
    Expect expect;
    // What the file holds afterwards; nullopt: unchanged.
    std::optional<std::optional<std::string>> token;
    std::optional<std::string> user_name;
    std::string user_phone;
  };
  // The token comes from set-auth-token in any letter case. A value holding a byte of 0x80 or
  // more, a control byte other than tab, or DEL saves no token, while tab and the empty value are
  // kept. The phone comes from the body only when it is a string, else from the argument. Failure
  // texts use message first, then error, else "Invalid code".
  const std::vector<Row> rows = {
      {"token, name and phone", reply(200, ok_body, {{"set-auth-token", "tok-new"}}),
       answers(R"({"name":"Ann","phone":"+1 555"})"), std::optional<std::string>("tok-new"), "Ann", "+1 555"},
      {"header name in any case", reply(200, ok_body, {{"Set-Auth-Token", "tok-B"}}),
       answers(R"({"name":"Ann","phone":"+1 555"})"), std::optional<std::string>("tok-B"), "Ann", "+1 555"},
      {"no header clears the token", reply(200, R"({"user":{}})"), answers(R"({"name":null,"phone":"+86 1"})"),
       std::optional<std::string>(), std::nullopt, "+86 1"},
      {"byte 0x80 gives no token", reply(200, ok_body, {{"set-auth-token", "tok\x80"}}),
       answers(R"({"name":"Ann","phone":"+1 555"})"), std::optional<std::string>(), "Ann", "+1 555"},
      {"control byte gives no token", reply(200, ok_body, {{"set-auth-token", "to\x01k"}}),
       answers(R"({"name":"Ann","phone":"+1 555"})"), std::optional<std::string>(), "Ann", "+1 555"},
      {"DEL gives no token", reply(200, ok_body, {{"set-auth-token", "to\x7Fk"}}),
       answers(R"({"name":"Ann","phone":"+1 555"})"), std::optional<std::string>(), "Ann", "+1 555"},
      {"tab inside is taken", reply(200, ok_body, {{"set-auth-token", "a\tb"}}),
       answers(R"({"name":"Ann","phone":"+1 555"})"), std::optional<std::string>("a\tb"), "Ann", "+1 555"},
      {"empty value is an empty token", reply(200, ok_body, {{"set-auth-token", ""}}),
       answers(R"({"name":"Ann","phone":"+1 555"})"), std::optional<std::string>(""), "Ann", "+1 555"},
      {"numeric phone: the argument", reply(200, R"({"user":{"name":"B","phoneNumber":7}})"),
       answers(R"({"name":"B","phone":"+86 1"})"), std::optional<std::string>(), "B", "+86 1"},
      {"body not JSON", reply(200, "<html>", {{"set-auth-token", "t"}}),
       fails_starting("error decoding response body: "), std::nullopt, std::nullopt, ""},
      {"body cut short", cut(200, ok_body, 10), fails_starting("transfer closed"), std::nullopt, std::nullopt, ""},
      {"body too late", slow_body(200, ok_body, 4s), fails_starting("Operation timed out"), std::nullopt, std::nullopt,
       ""},
      {"error string", reply(401, R"({"error":"Bad code"})"), fails("Bad code"), std::nullopt, std::nullopt, ""},
      {"message before error", reply(401, R"({"message":"M","error":"E"})"), fails("M"), std::nullopt, std::nullopt,
       ""},
      {"numeric error", reply(401, R"({"error":3})"), fails("Invalid code"), std::nullopt, std::nullopt, ""},
      {"HTML page", reply(401, "<html>no</html>"), fails("Invalid code"), std::nullopt, std::nullopt, ""},
      {"success body past 1 MiB", reply(200, big_words(), {{"set-auth-token", "t"}}),
       fails("The response announces 1048597 bytes, more than 1 MiB"), std::nullopt, std::nullopt, ""},
      {"failure body past 1 MiB counts as empty", reply(401, big_words()), fails("Invalid code"), std::nullopt,
       std::nullopt, ""},
      {"failure body past 1 MiB in chunks counts as empty", chunked(401, big_words()), fails("Invalid code"),
       std::nullopt, std::nullopt, ""},
      {"no answer in time", delayed(4s), kNetworkError, std::nullopt, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    svc_ = std::make_unique<testing::WsTestService>();
    // Every field is filled so each row shows which ones the call replaces: token, name and phone
    // are replaced, while image and words survive.
    store::AppSettings before;
    before.desktop_token = "tok-old";
    before.user_name = "Old";
    before.user_phone = "+0";
    before.user_image = "img.png";
    before.prompt_words = {"kept"};
    save(before);
    // Taken after save() so that failing rows can be compared with the exact bytes.
    const std::string file_before = read_file(settings_file());
    svc_->set_http_route("POST", "/api/auth/phone-number/verify", row.reply);

    check(shell::verify_otp(env_for(row.reply), "+86 1", "123456"), row.expect, row.name);

    auto reqs = svc_->http_requests();
    ASSERT_EQ(reqs.size(), 1u) << row.name;
    EXPECT_EQ(reqs[0].method, "POST");
    // The body's keys come out as code before phoneNumber, the reverse of the call's argument
    // order.
    EXPECT_EQ(reqs[0].body, R"({"code":"123456","phoneNumber":"+86 1"})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
    if (!row.token) {
      EXPECT_EQ(read_file(settings_file()), file_before) << row.name;
      continue;
    }
    const auto after = settings();
    EXPECT_EQ(after.desktop_token, *row.token) << row.name;
    EXPECT_EQ(after.user_name, row.user_name) << row.name;
    EXPECT_EQ(after.user_phone, row.user_phone) << row.name;
    EXPECT_EQ(after.user_image, "img.png") << row.name;
    EXPECT_EQ(after.prompt_words, std::vector<std::string>{"kept"}) << row.name;
  }
}

TEST_F(ServiceApiTest, VerifyOtpLeavesADamagedSettingsFileAlone) {
  // Even a 200 with a token fails here, and the unreadable file is left as it was rather than
  // replaced.
  write_file(settings_file(), "{ not json");
  svc_->set_http_route("POST", "/api/auth/phone-number/verify",
                       reply(200, R"({"user":{"name":"Ann"}})", {{"set-auth-token", "t"}}));
  auto r = shell::verify_otp(env(), "1", "2");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_EQ(read_file(settings_file()), "{ not json");
}

// --- get_user_info / get_user_credits ----------------------------------------------------------
TEST_F(ServiceApiTest, UserInfoReadsEachFieldByItsRule) {
  struct Row {
    std::string name;
    HttpReply reply;
    Expect expect;
  };
  // Each field falls back by type: "" for name and email, null for an image that is not a string
  // (though "" is kept), and free/Free unless the plan's id and name are strings. A non-number
  // balance becomes 0.0 while negatives stay. Any non-200 status gives one fixed text, and its
  // body is ignored.
  const std::vector<Row> rows = {
      {"everything",
       reply(200,
             R"({"user":{"name":"Ann","email":"a@x.org","image":"https://i/a.png"},"plan":{"id":"pro","name":"Pro"},)"
             R"("credits":{"balance":100,"monthlyQuota":500.5}})"),
       answers(
           R"({"name":"Ann","email":"a@x.org","image":"https://i/a.png","planId":"pro","planName":"Pro","creditBalance":100.0,"monthlyQuota":500.5})")},
      {"no plan, empty image, string balance",
       reply(200, R"({"user":{"name":"B","email":"b@x","image":""},"credits":{"balance":"123","monthlyQuota":-2}})"),
       answers(
           R"({"name":"B","email":"b@x","image":"","planId":"free","planName":"Free","creditBalance":0.0,"monthlyQuota":-2.0})")},
      {"numeric image, user not an object", reply(200, R"({"user":"x","plan":{"id":7,"name":null},"credits":[1]})"),
       answers(
           R"({"name":"","email":"","image":null,"planId":"free","planName":"Free","creditBalance":0.0,"monthlyQuota":0.0})")},
      {"image a number", reply(200, R"({"user":{"image":5}})"),
       answers(
           R"({"name":"","email":"","image":null,"planId":"free","planName":"Free","creditBalance":0.0,"monthlyQuota":0.0})")},
      {"number out of range", reply(200, R"({"credits":{"balance":1e400}})"),
       fails_starting("error decoding response body: ")},
      {"500", reply(500, R"({"user":{"name":"x"}})"), fails("Failed to fetch user info")},
      {"401", reply(401, ""), fails("Failed to fetch user info")},
      {"redirect", reply(302, "", {{"Location", "/login"}}), fails("Failed to fetch user info")},
      {"failure body never read", slow_body(500, "late", 6s), fails("Failed to fetch user info")},
      {"not JSON", reply(200, "nope"), fails_starting("error decoding response body: ")},
      {"announced past 1 MiB", reply(200, padded_user(1024 * 1024 + 1)),
       fails("The response announces 1048577 bytes, more than 1 MiB")},
      {"past 1 MiB in chunks", chunked(200, padded_user(1024 * 1024 + 1)), fails("The response is larger than 1 MiB")},
      {"1 MiB in chunks", chunked(200, padded_user(1024 * 1024)),
       answers(
           R"({"name":"Ann","email":"","image":null,"planId":"free","planName":"Free","creditBalance":0.0,"monthlyQuota":0.0})")},
      {"no answer in time", delayed(4s), kNetworkError},
      {"dropped", dropped(), kNetworkError},
  };
  for (const auto& row : rows) {
    svc_ = std::make_unique<testing::WsTestService>();
    sign_in("tok-7");
    svc_->set_http_route("GET", "/api/user/me", row.reply);
    const auto started = std::chrono::steady_clock::now();
    check(shell::get_user_info(env_for(row.reply)), row.expect, row.name);
    // The "failure body never read" row sends its body only after 6s. Staying under 5s shows that
    // the status alone decided the outcome.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << row.name;
    auto reqs = svc_->http_requests();
    ASSERT_EQ(reqs.size(), 1u) << row.name;
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/user/me");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-7");
    EXPECT_EQ(reqs[0].body, "");
  }
}

TEST_F(ServiceApiTest, UserCreditsReadsTopLevelNumbers) {
  struct Row {
    std::string name;
    HttpReply reply;
    Expect expect;
  };
  // Only top-level numbers are read. Strings and booleans give 0.0, as does a body that is not an
  // object, and whole numbers are answered as doubles, so 100 becomes 100.0.
  const std::vector<Row> rows = {
      {"all three", reply(200, R"({"usedThisMonth":3,"balance":12.5,"monthlyQuota":100})"),
       answers(R"({"balance":12.5,"monthlyQuota":100.0,"usedThisMonth":3.0})")},
      {"missing and wrong types", reply(200, R"({"balance":"9","monthlyQuota":true})"),
       answers(R"({"balance":0.0,"monthlyQuota":0.0,"usedThisMonth":0.0})")},
      {"not an object", reply(200, "[]"), answers(R"({"balance":0.0,"monthlyQuota":0.0,"usedThisMonth":0.0})")},
      {"404", reply(404, ""), fails("Failed to fetch credits")},
      {"body cut short", cut(200, R"({"balance":1})", 3), fails_starting("transfer closed")},
      {"no answer in time", delayed(4s), kNetworkError},
  };
  for (const auto& row : rows) {
    svc_ = std::make_unique<testing::WsTestService>();
    sign_in("tok-8");
    svc_->set_http_route("GET", "/api/credits", row.reply);
    check(shell::get_user_credits(env_for(row.reply)), row.expect, row.name);
    auto reqs = svc_->http_requests();
    ASSERT_EQ(reqs.size(), 1u) << row.name;
    EXPECT_EQ(reqs[0].target, "/api/credits");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-8");
  }
}

TEST_F(ServiceApiTest, SignedOutCallsMakeNoRequest) {
  // No file at all, then a file without a token.
  for (int round = 0; round < 2; ++round) {
    // Round 0 has no settings file at all; round 1 has a file with local words but no token.
    if (round == 1) {
      store::AppSettings s;
      s.prompt_words = {"local"};
      save(s);
    }
    check(shell::get_user_info(env()), fails("Not logged in"), "user info");
    check(shell::get_user_credits(env()), fails("Not logged in"), "credits");
    // Signed out, fetch_vocabulary answers the local list and push answers null, both without a
    // request; only the two account reads fail.
    check(shell::fetch_vocabulary(env()), answers(round == 0 ? "[]" : R"(["local"])"), "fetch");
    check(shell::push_vocabulary(env(), {"a"}), answers("null"), "push");
  }
  EXPECT_TRUE(svc_->http_requests().empty());
}

TEST_F(ServiceApiTest, AnEmptyTokenIsSentAsBearerAlone) {
  sign_in("");
  svc_->set_http_route("GET", "/api/credits", reply(200, "{}"));
  ASSERT_TRUE(shell::get_user_credits(env()).ok());
  auto reqs = svc_->http_requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The raw head is searched, so the exact line is checked with its trailing space after "Bearer".
  EXPECT_NE(reqs[0].raw_head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << reqs[0].raw_head;
}

// A token that would end its header line (or be cut by a NUL) is never sent.
TEST_F(ServiceApiTest, ATokenWithALineBreakOrNulIsNeverSent) {
  const std::string expected = "Invalid value for the HTTP header Authorization: it holds a line break or NUL byte";
  for (const std::string& token :
       {std::string("t\r\nX-Injected: 1"), std::string("t\nX: 1"), std::string("t\rx"), std::string("t\0x", 3)}) {
    sign_in(token);
    check(shell::get_user_info(env()), fails(expected), "user info");
    check(shell::get_user_credits(env()), fails(expected), "credits");
    check(shell::fetch_vocabulary(env()), fails(expected), "fetch");
    check(shell::push_vocabulary(env(), {"a"}), fails(expected), "push");
  }
  // All four calls refused the token before connecting, for every token in the list.
  EXPECT_TRUE(svc_->http_requests().empty());
}

// --- fetch_vocabulary / push_vocabulary --------------------------------------------------------
TEST_F(ServiceApiTest, FetchVocabularyReplacesTheLocalListWithTheServices) {
  struct Row {
    std::string name;
    HttpReply reply;
    Expect expect;
    std::optional<std::vector<std::string>> saved;  // nullopt: the file is unchanged
  };
  // Only string entries are kept, in order, including duplicates, untrimmed and empty ones. Any
  // answer without a list under "words" clears the local list. A non-200 status answers the local
  // list and leaves the file alone, while oversized or undecodable bodies fail.
  const std::vector<Row> rows = {
      {"strings kept in order, others skipped", reply(200, R"({"words":["alpha",1,"beta","alpha",null]})"),
       answers(R"(["alpha","beta","alpha"])"), std::vector<std::string>{"alpha", "beta", "alpha"}},
      {"untrimmed and empty kept", reply(200, R"({"words":[" a ",""]})"), answers(R"([" a ",""])"),
       std::vector<std::string>{" a ", ""}},
      {"empty list clears", reply(200, R"({"words":[]})"), answers("[]"), std::vector<std::string>{}},
      {"empty object clears", reply(200, "{}"), answers("[]"), std::vector<std::string>{}},
      {"words not a list clears", reply(200, R"({"words":"x"})"), answers("[]"), std::vector<std::string>{}},
      {"words null clears", reply(200, R"({"words":null})"), answers("[]"), std::vector<std::string>{}},
      {"a list, not an object, clears", reply(200, R"(["a"])"), answers("[]"), std::vector<std::string>{}},
      {"only non-strings clears", reply(200, R"({"words":[1,true,{},["a"]]})"), answers("[]"),
       std::vector<std::string>{}},
      {"larger than 1 MiB", reply(200, big_words()), fails("The response announces 1048597 bytes, more than 1 MiB"),
       std::nullopt},
      {"500 keeps the local list", reply(500, R"({"words":["no"]})"), answers(R"(["local","list"])"), std::nullopt},
      {"not JSON", reply(200, "[["), fails_starting("error decoding response body: "), std::nullopt},
      {"no answer in time", delayed(4s), kNetworkError, std::nullopt},
  };
  for (const auto& row : rows) {
    svc_ = std::make_unique<testing::WsTestService>();
    store::AppSettings s;
    s.desktop_token = "tok-v";
    s.prompt_words = {"local", "list"};
    s.user_image = "keep.png";
    // A field the fetch must not touch, checked beside the words.
    save(s);
    const std::string file_before = read_file(settings_file());
    svc_->set_http_route("GET", "/api/vocabulary", row.reply);
    check(shell::fetch_vocabulary(env_for(row.reply)), row.expect, row.name);
    auto reqs = svc_->http_requests();
    ASSERT_EQ(reqs.size(), 1u) << row.name;
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-v");
    if (!row.saved) {
      EXPECT_EQ(read_file(settings_file()), file_before) << row.name;
    } else {
      EXPECT_EQ(settings().prompt_words, *row.saved) << row.name;
      EXPECT_EQ(settings().user_image, "keep.png") << row.name;
    }
  }
}

TEST_F(ServiceApiTest, PushVocabularyIgnoresEveryOutcome) {
  struct Row {
    std::string name;
    HttpReply reply;
  };
  // Success, a failure status, a late reply and a dropped connection each answer null and leave
  // the file as it was.
  const std::vector<Row> rows = {
      {"200", reply(200, "")}, {"500", reply(500, "boom")}, {"late", delayed(4s)}, {"dropped", dropped()}};
  for (const auto& row : rows) {
    svc_ = std::make_unique<testing::WsTestService>();
    sign_in("tok-p");
    const std::string file_before = read_file(settings_file());
    svc_->set_http_route("PUT", "/api/vocabulary", row.reply);
    // The words are sent in the order given, not sorted, and the quotes inside a word are escaped.
    check(shell::push_vocabulary(env_for(row.reply), {"b", "a", "\"q\""}), answers("null"), row.name);
    auto reqs = svc_->http_requests();
    ASSERT_EQ(reqs.size(), 1u) << row.name;
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/api/vocabulary");
    EXPECT_EQ(reqs[0].body, R"({"words":["b","a","\"q\""]})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-p");
    EXPECT_EQ(read_file(settings_file()), file_before);
  }
  // Unreachable: still null.
  auto e = env();
  // Even with nothing listening, the answer is null.
  e.api_base = "https://localhost:" + std::to_string(closed_port());
  check(shell::push_vocabulary(e, {"a"}), answers("null"), "unreachable");
}

TEST_F(ServiceApiTest, TwoCallsAtOnceAreBothAnswered) {
  sign_in("tok-2");
  HttpReply r = reply(200, R"({"user":{"name":"Z"}})");
  // A short delay keeps both requests open at the same time under the normal waits;
  // std::launch::async puts each call on its own thread.
  r.delay = 200ms;
  svc_->set_http_route("GET", "/api/user/me", r);
  auto a = std::async(std::launch::async, [&] { return shell::get_user_info(env()); });
  auto b = std::async(std::launch::async, [&] { return shell::get_user_info(env()); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ((*ra)["name"], "Z");
  EXPECT_EQ((*rb)["name"], "Z");
  EXPECT_EQ(svc_->http_requests().size(), 2u);
}

}  // namespace
}  // namespace qm::test
