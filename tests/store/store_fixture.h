// A private data folder, a settable clock and an in-memory key store for each test, and the
// check of a table of texts to read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "fixtures/platform_rig.h"
#include "fixtures/test_dir.h"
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

using testing::read_file;
using testing::write_file;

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
  StoreTest() { clock_->set_unix(1'700'000'000.0); }
  std::filesystem::path dir() const { return root_ / "data" / "dev.quillmoran.app"; }

  testing::PlatformRig rig_{"store"};
  const std::filesystem::path root_ = rig_.root();
  const std::shared_ptr<platform::fake::FakeClock> clock_ = rig_.clock;
  const std::shared_ptr<platform::fake::FakeKeyStore> keys_ = rig_.key_store;
};

}  // namespace qm::test
