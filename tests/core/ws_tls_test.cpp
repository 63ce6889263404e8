// TLS of the transcription client: chain, host name, the extra trusted CA, the size limit.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>

#include "stream_harness.h"

namespace qm::core::test {
namespace {

using testing::WsTestService;

Result<Connection> connect_to(WsEndpoint e) {
  return connect_now(std::move(e), 3s);
}

TEST(WsTls, TrustsTheExtraCaByTextOrFileAndChecksTheName) {
  WsTestService service;
  EXPECT_TRUE(connect_to(service.endpoint("localhost")));
  EXPECT_TRUE(connect_to(service.endpoint("127.0.0.1")));  // the certificate names the address too

  auto by_file = service.endpoint();
  by_file.extra_ca_pem.clear();
  by_file.extra_ca_file = testing::test_certs().ca_pem.string();
  EXPECT_TRUE(connect_to(by_file));

  auto none = service.endpoint();
  none.extra_ca_pem.clear();
  auto r = connect_to(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("TLS handshake failed: ", 0), 0u) << r.error().message;
}

TEST(WsTls, RefusesACertificateOfAnotherCa) {
  WsTestService stranger(testing::untrusted_certs());
  auto e = stranger.endpoint();
  e.extra_ca_pem = testing::test_certs().ca_text();  // trust ours, not the stranger's
  auto r = connect_to(e);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("TLS handshake failed"), std::string::npos);
}

// Names are checked against the certificate's alternative names only: a certificate for another
// name, one that names the host only as its common name, or one whose name holds a partial
// wildcard is refused; a wildcard that is the whole leftmost label is taken. Names under
// .localhost are not in the system's resolver: every row connects to 127.0.0.1.
TEST(WsTls, TakesOnlyACertificateThatNamesTheHost) {
  struct Case {
    const testing::TestCerts& certs;
    const char* host;
    bool taken;
  };
  const Case cases[] = {
      {testing::other_name_certs(), "localhost", false},
      {testing::other_name_certs(), "127.0.0.1", false},
      {testing::common_name_only_certs(), "localhost", false},
      {testing::common_name_only_certs(), "127.0.0.1", false},
      {testing::wildcard_certs(), "a.b.localhost", true},
      {testing::wildcard_certs(), "b.localhost", false},
      {testing::partial_wildcard_certs(), "xa.b.localhost", false},
  };
  // OpenSSL's own name check, without flags, falls back to the common name and takes it.
  {
    FILE* f = std::fopen(testing::common_name_only_certs().cert_pem.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr), 0);
    X509_free(cert);
  }
  for (const auto& c : cases) {
    WsTestService service(c.certs);
    auto e = service.endpoint(c.host);
    e.connect_address = "127.0.0.1";
    auto r = connect_to(e);
    if (c.taken) {
      EXPECT_TRUE(r) << c.certs.cert_pem << " " << c.host << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.certs.cert_pem << " " << c.host;
    EXPECT_NE(r.error().message.find("TLS handshake failed"), std::string::npos) << r.error().message;
  }
}

TEST(WsTls, MessagesAboveTheLimitAreRefused) {
  WsTestService service;
  testing::ServiceScript sc;
  sc.on_start = testing::ServiceScript::OnStart::other_json;
  sc.other_json = "{\"type\":\"ready\",\"pad\":\"" + std::string(3000, 'x') + "\"}";
  service.set_script(sc);
  auto e = service.endpoint();
  e.max_message_bytes = 1024;
  auto out = run_on_runtime([e]() -> asio::awaitable<WsFrame> {
    WsEndpoint copy = e;
    auto c = co_await WsConnection::connect(std::move(copy), 3s);
    if (!c) co_return WsFrame{};
    std::string start = R"({"engine":"doubao","type":"start"})";
    (void)co_await c.value()->send_text(start);
    std::function<void()> none;
    co_return co_await c.value()->read(std::chrono::steady_clock::now() + 3s, std::move(none));
  }());
  EXPECT_EQ(out.kind, WsFrame::Kind::error);
  EXPECT_FALSE(out.detail.empty());
}

}  // namespace
}  // namespace qm::core::test
