// A private data folder, a settable clock and an in-memory key store for each test, and the
// check of a table of texts to read.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/env.h"
#include "platform/fake/fake_env.h"
#include "platform/fake/fake_key_store.h"
#include "platform/key_store.h"
#include "store/token_seal.h"

namespace qm::store {

// Test tokens in failure messages.
inline void PrintTo(const SignInToken& t, std::ostream* os) {
  if (t)
    *os << '"' << *t << '"';
  else
    *os << (t.kept_text() ? "none (stored text kept)" : "none");
}

}  // namespace qm::store

namespace qm::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A text to read and the error it gives; an empty error: it reads.
struct ReadCase {
  std::string text;
  std::string error;
};

template <class T>
void expect_read(const Result<T>& r, const ReadCase& c) {
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << c.text << " -> " << r.error().text();
  } else {
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("qm_store_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    clock_ = std::make_shared<platform::fake::FakeClock>();
    clock_->set_unix(1'700'000'000.0);
    keys_ = std::make_shared<platform::fake::FakeKeyStore>();
    platform::set_clock(clock_);
    platform::set_data_dirs(std::make_shared<platform::fake::FakeDirs>(root_ / "data", root_ / "config"));
    platform::set_key_store(keys_);
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    platform::set_data_dirs(nullptr);
    platform::set_key_store(nullptr);
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path dir() const { return root_ / "data" / "dev.quillmoran.app"; }

  std::filesystem::path root_;
  std::shared_ptr<platform::fake::FakeClock> clock_;
  std::shared_ptr<platform::fake::FakeKeyStore> keys_;
};

}  // namespace qm::test
