// One contract, two sessions: the in-memory one, and the session bus (a dbus-daemon of the test's
// own) through GDBus. Each "process" is a facility of its own; a later start claims on a thread
// of its own while the main thread runs the event loop that answers it, as the running program's
// loop would.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/program_probe.h"
#include "fixtures/test_dir.h"
#include "platform/fake/fake_single_instance.h"
#include "platform/linux/single_instance_gdbus.h"
#include "platform/single_instance.h"
#include "platform/tray_watcher.h"

namespace {

using namespace std::chrono_literals;
using qm::platform::InstanceClaim;
using qm::platform::SingleInstance;

// Names used with the bus backend must be valid bus names; the refusal test lists the forms that
// are rejected.
constexpr const char* kName = "dev.quillmoran.app";

// A private bus daemon in a test directory, kept for the whole test program and shared by every
// bus test.
class BusEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace("single-instance");
    bus_.emplace(*dir_ / "bus");
  }
  void TearDown() override {
    // The bus is stopped before its directory is removed, the reverse of the order in SetUp.
    bus_.reset();
    dir_.reset();
  }

 private:
  std::optional<qm::testing::TestDir> dir_;
  std::optional<qm::testing::PrivateBus> bus_;
};
// gtest takes ownership of the environment; the pointer is kept only so that registration happens
// at static initialization.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnv);

// One session and the processes started in it.
class Session {
 public:
  virtual ~Session() = default;
  // The facility of a process that starts now.
  virtual std::shared_ptr<SingleInstance> start() = 0;
  // The main thread's event loop runs until done (5 s at most).
  virtual bool pump_until(const std::function<bool()>& done) = 0;
  // The session cannot be reached any more.
  virtual void lose() = 0;
};

// Processes come from the anchor, so they share one in-memory session. The fake has no loop, so
// pump_until hands each pending request to its process on the calling thread.
class FakeSession final : public Session {
 public:
  std::shared_ptr<SingleInstance> start() override {
    auto p = anchor_->another_process();
    processes_.push_back(p);
    return p;
  }
  bool pump_until(const std::function<bool()>& done) override {
    return qm::testing::pump_until([&] {
      for (auto& weak : processes_)
        if (auto p = weak.lock()) p->deliver();
      return done();
    });
  }
  // The failure is set on the anchor, so it reaches the processes started after it.
  void lose() override { anchor_->fail_session("No session bus"); }

 private:
  // Keeps the session; claims nothing.
  std::shared_ptr<qm::platform::fake::FakeSingleInstance> anchor_ =
      std::make_shared<qm::platform::fake::FakeSingleInstance>();
  std::vector<std::weak_ptr<qm::platform::fake::FakeSingleInstance>> processes_;
};

class BusSession final : public Session {
 public:
  // The address is saved so that the destructor can undo lose() and the next test finds the bus
  // again.
  BusSession() : address_(std::getenv("DBUS_SESSION_BUS_ADDRESS")) {}
  ~BusSession() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }
  std::shared_ptr<SingleInstance> start() override {
    // Each start opens a new facility, which the contract treats as a separate process, with a
    // 5-second wait for a holder's answer.
    return qm::platform::linux_backend::make_gdbus_single_instance(5s);
  }
  bool pump_until(const std::function<bool()>& done) override { return qm::testing::pump_until(done); }
  // Only facilities started after this read the unreachable address.
  void lose() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1); }

 private:
  std::string address_;
};

struct Backend {
  const char* name;
  std::function<std::unique_ptr<Session>()> make;
};
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

// A process's show requests as its main thread ran them.
struct Shows {
  int count = 0;
  bool off_main = false;
  std::function<void()> handler() {
    // The id is taken when handler() is called, not when the handler runs. Callers therefore build
    // handlers on the main thread.
    const auto main = std::this_thread::get_id();
    return [this, main] {
      ++count;
      if (std::this_thread::get_id() != main) off_main = true;
    };
  }
};

class SingleInstanceContract : public ::testing::TestWithParam<Backend> {
 protected:
  // Each test gets a new session, so names claimed in one test do not carry into the next.
  void SetUp() override { session = GetParam().make(); }

  // A later start's claim, made on a thread of its own while the main loop runs.
  qm::Result<InstanceClaim> claim_meanwhile(SingleInstance& process, Shows& shows, const std::string& name = kName) {
    // Built here on the main thread so that the handler checks against the main thread and not the
    // worker.
    auto on_show = shows.handler();
    // The claim runs on another thread because the holder's answer needs the main loop, which this
    // thread keeps pumping. The lambda's references stay valid because get() is called before
    // return.
    auto done = std::async(std::launch::async, [&] { return process.claim(name, on_show); });
    EXPECT_TRUE(session->pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }))
        << "the claim did not come back";
    // If pumping timed out, get() still waits until the claim returns.
    return done.get();
  }

  std::unique_ptr<Session> session;
};

TEST_P(SingleInstanceContract, LaterStartsAskTheFirstToShowItself) {
  auto first = session->start();
  Shows first_shows;
  // The first claim is made on the main thread: no holder exists yet, so nothing has to answer it.
  auto claimed = first->claim(kName, first_shows.handler());
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_EQ(*claimed, InstanceClaim::first);
  EXPECT_EQ(first_shows.count, 0);

  for (int n = 1; n <= 2; ++n) {
    auto later = session->start();
    Shows later_shows;
    auto again = claim_meanwhile(*later, later_shows);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, InstanceClaim::running) << "start " << n;
    // After n later starts, the first has shown itself n times. The later process's own handler
    // never runs.
    EXPECT_TRUE(session->pump_until([&] { return first_shows.count == n; })) << first_shows.count;
    EXPECT_EQ(later_shows.count, 0);
  }
  EXPECT_FALSE(first_shows.off_main) << "a show request ran off the main thread";
}

TEST_P(SingleInstanceContract, EachNameHasItsOwnHolder) {
  auto a = session->start();
  auto b = session->start();
  Shows shows;
  // value_or(running) makes an error fail the assertion just as a second holder would.
  ASSERT_EQ(a->claim(kName, shows.handler()).value_or(InstanceClaim::running), InstanceClaim::first);
  auto other = claim_meanwhile(*b, shows, "dev.quillmoran.other");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other, InstanceClaim::first);
}

TEST_P(SingleInstanceContract, DroppedHolderGivesTheNameUp) {
  auto first = session->start();
  Shows first_shows;
  ASSERT_EQ(first->claim(kName, first_shows.handler()).value_or(InstanceClaim::running), InstanceClaim::first);
  // Dropping the facility releases the name, so the next start becomes the holder and the one
  // after that asks it, not the first, to show itself.
  first.reset();

  auto second = session->start();
  Shows second_shows;
  auto claimed = claim_meanwhile(*second, second_shows);
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_EQ(*claimed, InstanceClaim::first);

  auto third = session->start();
  Shows third_shows;
  EXPECT_EQ(claim_meanwhile(*third, third_shows).value_or(InstanceClaim::first), InstanceClaim::running);
  EXPECT_TRUE(session->pump_until([&] { return second_shows.count == 1; }));
  EXPECT_EQ(first_shows.count, 0);
}

TEST_P(SingleInstanceContract, NameThatIsNotOneIsRefusedAndTheClaimStaysOpen) {
  auto p = session->start();
  const std::vector<std::string> bad_names = {
      "",         "quillmoran",          "dev..app",        ".dev.app", "dev.app.",
      "dev.1app", "dev.quill moran.app", "dev.quill/moran", ":1.42",    "dev." + std::string(252, 'a')};
  for (const std::string& bad : bad_names) {
    auto r = p->claim(bad, [] {});
    ASSERT_FALSE(r) << "\"" << bad << "\"";
    EXPECT_EQ(r.error().text(), "Not a name for the running instance: \"" + bad + "\"");
  }
  // Hyphens, underscores and digits inside an element are accepted.
  auto r = p->claim("dev.quillmoran-test.app_2", [] {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, InstanceClaim::first);
  // A second claim on the same facility is refused even under another name.
  auto twice = p->claim(kName, [] {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "The running instance's name was claimed already");
}

TEST_P(SingleInstanceContract, NoSessionIsAnErrorNotAFirstStart) {
  // lose() comes before start(), so the new facility sees no session at all.
  session->lose();
  auto p = session->start();
  auto r = p->claim(kName, [] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("No session bus", 0), 0u) << r.error().text();
  // no_session_bus tells this error apart from a holder that does not answer, as the next test
  // shows.
  EXPECT_TRUE(qm::platform::no_session_bus(r.error())) << r.error().text();
}

INSTANTIATE_TEST_SUITE_P(Sessions, SingleInstanceContract,
                         ::testing::Values(Backend{"fake", [] { return std::make_unique<FakeSession>(); }},
                                           Backend{"session_bus", [] { return std::make_unique<BusSession>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The session bus's own cases ----------------------------------------------------------------------

// Another program holds the name and answers nothing there: the later start learns it, in time.
TEST(GdbusSingleInstance, HolderThatIsNotARunningInstanceIsAnError) {
  // A plain connection that takes the name but exports no Show method, standing in for an
  // unrelated program.
  GDBusConnection* other = qm::testing::new_bus_connection();
  ASSERT_NE(other, nullptr);
  GVariant* r = g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);

  // With a 2-second wait, the call to the holder times out, which gives "did not answer" rather
  // than a missing-bus error.
  auto later = qm::platform::linux_backend::make_gdbus_single_instance(2s);
  auto claimed = later->claim(kName, [] {});
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().text().rfind("The running instance did not answer: ", 0), 0u) << claimed.error().text();
  EXPECT_FALSE(qm::platform::no_session_bus(claimed.error()));
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);
}

// The running instance's method, as another program on the bus calls it.
TEST(GdbusSingleInstance, ShowIsExportedAtThePathOfTheName) {
  auto first = qm::platform::linux_backend::make_gdbus_single_instance(5s);
  int shows = 0;
  ASSERT_EQ(first->claim("dev.quillmoran-test.app", [&] { ++shows; }).value_or(InstanceClaim::running),
            InstanceClaim::first);
  GDBusConnection* other = qm::testing::new_bus_connection();
  ASSERT_NE(other, nullptr);
  std::string error;
  // The path and interface come from the name: "dev.quillmoran-test.app" gives
  // "/dev/quillmoran_test/app" and "dev.quillmoran_test.app.Instance", with dots turned to slashes
  // and the hyphen to an underscore.
  GVariant* r = qm::testing::call(other, "dev.quillmoran-test.app", "/dev/quillmoran_test/app",
                                  "dev.quillmoran_test.app.Instance", "Show", nullptr, &error);
  ASSERT_NE(r, nullptr) << error;
  g_variant_unref(r);
  // The Show handler runs only once the main loop is pumped.
  EXPECT_TRUE(qm::testing::pump_until([&] { return shows == 1; }));
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);
}

}  // namespace
