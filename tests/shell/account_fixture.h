// A private data folder with an in-memory key store (from the store tests), the project's TLS test
// service, and an AccountEnv that talks to it with short waits.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>  // before Asio

#include "fixtures/ws_test_service.h"
#include "shell/shell_env.h"
#include "store/settings.h"
#include "store/store_fixture.h"

namespace qm::test {

// A loopback port on which nothing listens.
inline unsigned short closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  return port;
}

class AccountTest : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    svc_ = std::make_unique<testing::WsTestService>();
  }
  void TearDown() override {
    svc_.reset();
    StoreTest::TearDown();
  }

  shell::AccountEnv env() const {
    shell::AccountEnv e;
    e.api_base = svc_->origin();
    e.trust = {};
    e.trust.extra_ca_pem = testing::test_certs().ca_text();
    e.timings.otp_timeout = std::chrono::milliseconds(10000);
    e.timings.api_timeout = std::chrono::milliseconds(10000);
    return e;
  }
  // For the cases that wait for a time-out: well below the scripted delays of 4 s.
  shell::AccountEnv short_env() const {
    auto e = env();
    e.timings.otp_timeout = std::chrono::milliseconds(2000);
    e.timings.api_timeout = std::chrono::milliseconds(2000);
    return e;
  }

  std::filesystem::path settings_file() const { return dir() / "settings.json"; }
  store::AppSettings settings() const {
    auto s = store::load_settings(settings_file());
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s ? *s : store::AppSettings{};
  }
  void save(const store::AppSettings& s) const { ASSERT_TRUE(store::save_settings(s, settings_file()).ok()); }
  void sign_in(const std::string& token = "tok-1") const {
    store::AppSettings s;
    s.desktop_token = token;
    save(s);
  }

  std::unique_ptr<testing::WsTestService> svc_;
};

}  // namespace qm::test
