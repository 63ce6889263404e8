// The stand-in service's HTTP side through the program's own account client: its CA kept between
// starts, the one-time code from the log, user, credits and vocabulary, tokens, the browser
// sign-in page, the update manifest, and credits running out on the WebSocket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <utility>  // before Asio
#include <vector>

#include "devservice_ws_client.h"
#include "shell/desktop_auth.h"
#include "shell/http_client.h"
#include "shell/service_api.h"
#include "store/settings.h"
#include "store/store_fixture.h"

namespace qm::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Returns the permission bits, including the setuid, setgid and sticky bits kept by the 07777
// mask. A failed stat gives 0, so a missing file fails the 0700 or 0600 comparisons instead of
// stopping the test.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The settings file lives in StoreTest's dir(). The service's data folder is data_, under a test
// folder of its own, and is reused when a test starts the service a second time.
class DevserviceAccount : public StoreTest {
 protected:
  // Resets trust to its defaults and adds the service's CA file. The settings path is a lambda, so
  // each client call reads or writes the file as it is at that moment.
  shell::AccountEnv env(const DevService& svc) const {
    shell::AccountEnv e;
    e.api_base = svc.origin();
    e.trust = {};
    e.trust.extra_ca_file = svc.ca_pem().string();
    e.settings_path = [this] { return dir() / "settings.json"; };
    e.timings.auth_wait = 20s;
    return e;
  }
  // Falls back to default settings when the file can't be loaded, as before the first sign-in, so
  // desktop_token is then empty.
  store::AppSettings settings() const {
    auto s = store::load_settings(dir() / "settings.json");
    return s ? *s : store::AppSettings{};
  }
  // A failed ASSERT here only returns from this helper, not from the calling test.
  void set_token(std::optional<std::string> token) const {
    ASSERT_TRUE(
        store::update_settings(dir() / "settings.json", [&](store::AppSettings& s) { s.desktop_token = token; }));
  }
  // Signs in by one-time code read from the service's log.
  void sign_in(const DevService& svc, const std::string& phone, int nth_code = 0) const {
    // Asks for a code, then takes it from the service's log.
    ASSERT_TRUE(shell::request_otp(env(svc), phone));
    // The plus sign is escaped so it matches literally: "+15550100" becomes "\+15550100" in the
    // pattern. The six digits are group 1. nth_code skips earlier codes logged for the same phone.
    const auto code = svc.wait_log(
        "one-time code for " + std::regex_replace(phone, std::regex(R"(\+)"), R"(\+)") + R"(: (\d{6}))", 5s, nth_code);
    ASSERT_TRUE(code) << svc.log();
    auto v = shell::verify_otp(env(svc), phone, *code);
    ASSERT_TRUE(v) << v.error().text();
    // A code sign-in reports the phone number as both the name and the phone.
    EXPECT_EQ(v->dump(), json({{"name", phone}, {"phone", phone}}).dump());
  }

  testing::TestDir tmp_{"devservice_account"};
  // Declared after tmp_, so tmp_ already exists when this path is built from it.
  std::filesystem::path data_ = tmp_ / "data";
};

TEST_F(DevserviceAccount, MakesItsCaAtTheFirstStartAndReusesItAfterwards) {
  std::string ca, cert;
  {
    DevService svc(data_);
    ASSERT_TRUE(svc.running()) << svc.log();
    EXPECT_TRUE(svc.wait_log("made a new CA", 1s)) << svc.log();
    ca = testing::read_file(data_ / "ca.pem");
    cert = testing::read_file(data_ / "server.pem");
    EXPECT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(mode_of(data_), 0700u);
    EXPECT_EQ(mode_of(data_ / "ca.key"), 0600u);
    EXPECT_EQ(mode_of(data_ / "server.key"), 0600u);
    // The program's client trusts it through the CA file alone, by name and by address.
    auto e = env(svc);
    shell::HttpRequest req;
    // Both the host name and the address must pass certificate checks with only the CA file added.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      req.url = "https://" + host + ":" + std::to_string(svc.port()) + "/update/latest.json";
      auto o = shell::http_perform(req, e.trust);
      ASSERT_EQ(o.kind, shell::HttpOutcome::Kind::response) << o.error;
      EXPECT_EQ(o.response.status, 200);
    }
    // 0 means the service exited normally on SIGTERM.
    EXPECT_EQ(svc.stop(), 0) << svc.log();
  }
  // Same data folder as the first start, so its CA and keys are found there.
  DevService again(data_);
  ASSERT_TRUE(again.running()) << again.log();
  EXPECT_TRUE(again.wait_log("using the CA", 1s)) << again.log();
  // Byte-equal files show that neither the CA nor the server certificate was made again.
  EXPECT_EQ(testing::read_file(data_ / "ca.pem"), ca);
  EXPECT_EQ(testing::read_file(data_ / "server.pem"), cert);
}

TEST_F(DevserviceAccount, OneTimeCodeSignInThenUserCreditsAndVocabularyWithTheTokenChecked) {
  // The balance and monthly quota start at 7, and every session's transcript is the fixed text.
  DevService svc(data_, {"--transcript", "fixed", "--credits", "7"});
  ASSERT_TRUE(svc.running()) << svc.log();
  const auto e = env(svc);

  auto wrong = shell::verify_otp(e, "+15550100", "000000");  // no code requested yet
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Invalid code");
  // An empty phone is refused by the service with its own message.
  auto no_phone = shell::request_otp(e, "");
  ASSERT_FALSE(no_phone);
  EXPECT_EQ(no_phone.error().text(), "phoneNumber is required");

  sign_in(svc, "+15550100");
  const auto token = settings().desktop_token;
  // The token read back from the settings must be present and 64 characters long.
  ASSERT_TRUE(token && token->size() == 64);
  EXPECT_EQ(svc.log().find(*token), std::string::npos) << "the log shows the token";
  EXPECT_EQ(mode_of(data_ / "accounts.json"), 0600u);
  EXPECT_EQ(testing::read_file(data_ / "accounts.json").find(*token), std::string::npos) << "only its digest is kept";

  auto info = shell::fetch_user_info(e);
  ASSERT_TRUE(info) << info.error().text();
  // Both the balance and the quota equal the --credits value, and the email field carries the
  // phone number.
  EXPECT_EQ(info->dump(), R"({"name":"+15550100","email":"+15550100","image":null,"planId":"free","planName":"Free",)"
                          R"("creditBalance":7.0,"monthlyQuota":7.0})");
  auto credits = shell::get_user_credits(e);
  ASSERT_TRUE(credits) << credits.error().text();
  EXPECT_EQ(credits->dump(), R"({"balance":7.0,"monthlyQuota":7.0,"usedThisMonth":0.0})");

  ASSERT_TRUE(shell::push_vocabulary(e, {"Quillmoran", "zebra crossing", "Quillmoran"}));
  set_token(token.get());  // fetch_vocabulary replaces the local list: start from an empty one
  auto words = shell::fetch_vocabulary(e);
  ASSERT_TRUE(words) << words.error().text();
  EXPECT_EQ(words->dump(), R"(["Quillmoran","zebra crossing","Quillmoran"])");

  // A code works once; five wrong guesses drop it.
  ASSERT_TRUE(shell::request_otp(e, "+15550100"));
  // Match 1 is the second code logged for this phone, since sign_in used the first.
  const auto second = svc.wait_log(R"(one-time code for \+15550100: (\d{6}))", 5s, 1);
  ASSERT_TRUE(second) << svc.log();
  // The guess is chosen so it can never equal the real code.
  const std::string guess = *second == "999999" ? "999998" : "999999";
  for (int i = 1; i <= 5; ++i) {
    auto r = shell::verify_otp(e, "+15550100", guess);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), i < 5 ? "Invalid code" : "Too many attempts: request a new code") << i;
  }
  // After five wrong guesses even the real code is answered as invalid.
  auto dropped = shell::verify_otp(e, "+15550100", *second);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "Invalid code");
  EXPECT_EQ(settings().desktop_token, token) << "a failed verify keeps the sign-in";

  // Another token is refused on every authenticated call.
  set_token("0000");
  auto bad_info = shell::fetch_user_info(e);
  ASSERT_FALSE(bad_info);
  EXPECT_EQ(bad_info.error().text(), "Failed to fetch user info");
  auto bad_credits = shell::get_user_credits(e);
  ASSERT_FALSE(bad_credits);
  EXPECT_EQ(bad_credits.error().text(), "Failed to fetch credits");
  // An empty token is refused as well, and the service logs the request as 401.
  set_token("");
  EXPECT_FALSE(shell::get_user_credits(e));
  EXPECT_TRUE(svc.wait_log(R"(HTTP GET /api/credits 401)", 1s)) << svc.log();

  // Users, tokens and vocabularies outlive a restart; credits start again.
  EXPECT_EQ(svc.stop(), 0) << svc.log();
  DevService again(data_, {"--transcript", "fixed"});
  ASSERT_TRUE(again.running()) << again.log();
  set_token(token.get());
  const auto e2 = env(again);
  auto info2 = shell::fetch_user_info(e2);
  ASSERT_TRUE(info2) << info2.error().text();
  EXPECT_EQ((*info2)["creditBalance"], 100.0);
  auto words2 = shell::fetch_vocabulary(e2);
  ASSERT_TRUE(words2) << words2.error().text();
  EXPECT_EQ(words2->dump(), R"(["Quillmoran","zebra crossing","Quillmoran"])");
}

TEST_F(DevserviceAccount, CreditsRunOutAtTheEnginesRateThenTheSessionIsRefused) {
  DevService svc(data_, {"--transcript", "fixed words", "--credits", "6"});
  ASSERT_TRUE(svc.running()) << svc.log();
  const auto e = env(svc);
  sign_in(svc, "+15550101");
  // The start message carries the token with a "Bearer " prefix.
  const json token = "Bearer " + *settings().desktop_token;
  Client client(svc);
  // A failed call gives -1, so it shows up as a mismatched balance.
  auto balance = [&] {
    auto c = shell::get_user_credits(e);
    return c ? (*c)["balance"].get<double>() : -1.0;
  };
  // 1 credit per started minute with "doubao", 4 with "elevenlabs"; no audio, no charge.
  struct Step {
    const char* engine;
    double seconds;
    double balance_after;
  };
  const Step steps[] = {{"doubao", 0.5, 5}, {"doubao", 0, 5}, {"doubao", 61, 3}, {"elevenlabs", 1, 0}};
  for (const auto& s : steps) {
    // Every session runs on the same connection of one Client.
    const auto a = client.session(json{{"engine", s.engine}, {"token", token}, {"type", "start"}}, silence(s.seconds));
    EXPECT_EQ(a.first, R"({"type":"ready"})") << s.engine << " " << s.seconds;
    EXPECT_EQ(text_of(a.second), "fixed words");
    EXPECT_EQ(balance(), s.balance_after) << s.engine << " " << s.seconds;
  }
  // At a zero balance the start itself is refused, so no audio or end is sent.
  const auto refused = client.session(json{{"engine", "doubao"}, {"token", token}, {"type", "start"}}, silence(1));
  EXPECT_EQ(refused.first, R"({"message":"Insufficient credits","type":"error"})");
  auto c = shell::get_user_credits(e);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->dump(), R"({"balance":0.0,"monthlyQuota":6.0,"usedThisMonth":6.0})");
  auto info = shell::fetch_user_info(e);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ((*info)["creditBalance"], 0.0);
  // Each account has its own balance: a session without a token still runs.
  EXPECT_EQ(text_of(client.session(json{{"engine", "doubao"}, {"type", "start"}}, silence(1)).second), "fixed words");
}

// The browser's part: fetch the sign-in page (no redirect followed) and go where it points.
std::string play_browser(const std::string& url, const std::string& ca_file) {
  shell::HttpRequest req;
  req.url = url;
  shell::HttpTrust trust;
  trust.extra_ca_file = ca_file;
  auto o = shell::http_perform(req, trust);
  // Each failure returns a text in place of the status line, so the test's check on browser.get()
  // shows the reason.
  if (o.kind != shell::HttpOutcome::Kind::response || o.response.status != 302) return "no redirect: " + o.error;
  const std::string* loc = o.response.header("location");
  if (!loc) return "no Location";
  std::smatch m;
  // Only a plain-http loopback Location is followed. Group 1 is the port and group 2 the path.
  if (!std::regex_match(*loc, m, std::regex(R"(http://localhost:(\d+)(/.*))"))) return "Location: " + *loc;
  asio::io_context io;
  tcp::socket s(io);
  // Plain TCP straight to the address, because the callback is http on the loopback.
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(m[1]))});
  asio::write(s, asio::buffer("GET " + m[2].str() + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the peer closes. ec takes the end-of-stream error in place of an exception.
  asio::read(s, asio::dynamic_buffer(reply), ec);
  // Only the status line is returned.
  return reply.substr(0, reply.find("\r\n"));
}

TEST_F(DevserviceAccount, BrowserSignInRedirectsToTheLoopbackCallbackOnly) {
  DevService svc(data_, {"--transcript", "x"});
  ASSERT_TRUE(svc.running()) << svc.log();
  auto e = env(svc);
  std::future<std::string> browser;
  e.emit = [](std::string_view, const json&) {};
  // Rather than opening a browser, plays it on another thread. browser becomes valid only once
  // start_desktop_auth has called this.
  e.open_url = [&](std::string_view url) {
    browser = std::async(std::launch::async, play_browser, std::string(url), svc.ca_pem().string());
    return Status{};
  };
  auto signed_in = shell::start_desktop_auth(e);
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_EQ(browser.get(), "HTTP/1.1 200 OK");
  EXPECT_EQ(signed_in->dump(), R"({"email":"dev@localhost","image":"","name":"dev"})");
  auto info = shell::fetch_user_info(e);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ((*info)["email"], "dev@localhost");

  // Anything but an http address on the loopback gets 400 and no token.
  const std::string refused[] = {
      "",
      "?redirect=",
      "?redirect=http%3A%2F%2Fevil.example%2Fcallback",
      "?redirect=https%3A%2F%2Flocalhost%3A5555%2Fcallback",
      "?redirect=http%3A%2F%2Flocalhost%40evil.example%2Fcallback",
      "?redirect=http%3A%2F%2Flocalhost.evil.example%3A80%2Fcallback",
      "?redirect=http%3A%2F%2F127.0.0.1.nip.io%3A80%2F",
      "?redirect=http%3A%2F%2Flocalhost%3A5555%2Fcb%0D%0ASet-Cookie%3A%20x",
      "?redirect=%2F%2Flocalhost%3A5555%2Fcallback",
  };
  for (const auto& q : refused) {
    shell::HttpRequest req;
    req.url = svc.origin() + "/auth/desktop" + q;
    auto o = shell::http_perform(req, e.trust);
    ASSERT_EQ(o.kind, shell::HttpOutcome::Kind::response) << q << ": " << o.error;
    EXPECT_EQ(o.response.status, 400) << q;
    // header() gives nullptr when the response has no such header.
    EXPECT_EQ(o.response.header("location"), nullptr) << q;
  }
}

TEST_F(DevserviceAccount, TheUpdateManifestNamesThisVersion) {
  DevService svc(data_, {"--transcript", "x"});
  ASSERT_TRUE(svc.running()) << svc.log();
  shell::HttpRequest req;
  req.url = svc.origin() + "/update/latest.json";
  auto o = shell::http_perform(req, env(svc).trust);
  ASSERT_EQ(o.kind, shell::HttpOutcome::Kind::response) << o.error;
  auto j = shell::decode_json_body(o.response);
  ASSERT_TRUE(j) << j.error().text();
  // The manifest's version must equal the version this test was built with.
  EXPECT_EQ((*j)["version"], build::kVersion);
}

}  // namespace
}  // namespace qm::test
