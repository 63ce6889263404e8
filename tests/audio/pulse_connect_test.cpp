// The PulseAudio host when the server is not there or does not answer: a clear error, in bounded time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "audio/recorder.h"
#include "common/log.h"
#include "fixtures/platform_rig.h"
#include "fixtures/test_dir.h"
#include "platform/linux/audio_pulse.h"

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::linux_backend::make_pulse_audio_host;
using platform::linux_backend::PulseOptions;

namespace {

// A socket that accepts connections into its backlog and never says a word.
class SilentServer {
 public:
  // Binds a Unix stream socket in its own test directory and listens with a backlog of 8, but
  // never accepts. Connections can queue in the backlog and then get no reply.
  SilentServer() {
    path_ = dir_ / "native";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentServer() { ::close(fd_); }
  // Uses the server-string form with a unix: prefix.
  std::string address() const { return "unix:" + path_.string(); }

 private:
  qm::testing::TestDir dir_{"silent_pulse"};
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

TEST(PulseConnect, NoServerGivesAClearError) {
  PulseOptions o;
  // A socket path that does not exist, so connecting fails at once.
  o.server = "unix:/nonexistent/qm/pulse/native";
  auto host = make_pulse_audio_host(o);
  EXPECT_EQ(host->name(), "PulseAudio");
  log::Capture cap;
  auto devices = host->input_devices();
  ASSERT_FALSE(devices.ok());
  // rfind with position 0 checks that the message starts with this prefix.
  EXPECT_EQ(devices.error().message.rfind("PulseAudio: cannot connect to the sound server: ", 0), 0u)
      << devices.error().message;
  EXPECT_TRUE(cap.contains("[quillmoran_lib::platform][WARN] PulseAudio: cannot connect"));
  EXPECT_EQ(host->default_input_device(), nullptr);

  qm::testing::PlatformRig rig;
  rig.install(host);
  auto r = audio::AudioRecorder::create("Virtual_Microphone");
  ASSERT_FALSE(r.ok());
  // The recorder wraps the host's error as the cause of its own message.
  EXPECT_EQ(r.error().message, "Failed to enumerate input devices");
  ASSERT_TRUE(r.error().cause);
  EXPECT_NE(r.error().cause->message.find("PulseAudio"), std::string::npos);
  // When the host cannot list devices, it has no default device either.
  EXPECT_EQ(audio::AudioRecorder::create(std::nullopt).error().message, "No default input device found");
  EXPECT_FALSE(audio::list_input_device_names().ok());
}

TEST(PulseConnect, ServerThatNeverAnswersTimesOut) {
  SilentServer server;
  PulseOptions o;
  o.server = server.address();
  o.connect_timeout = 500ms;
  auto host = make_pulse_audio_host(o);
  auto devices = host->input_devices();
  ASSERT_FALSE(devices.ok());
  // The configured timeout appears in the message in milliseconds.
  EXPECT_EQ(devices.error().message, "PulseAudio: the sound server did not answer within 500 ms");
  // Asked again, it tries again (and gives up again) rather than hanging on the old attempt.
  EXPECT_FALSE(host->input_devices().ok());
  EXPECT_EQ(host->default_input_device(), nullptr);
}

TEST(PulseConnect, ConcurrentCallersWaitingOnOneSilentServer) {
  SilentServer server;
  PulseOptions o;
  o.server = server.address();
  o.connect_timeout = 300ms;
  auto host = make_pulse_audio_host(o);
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  // Four threads each call three times, so all 12 calls must fail, none hanging on another
  // caller's attempt.
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        if (!host->input_devices().ok()) ++failed;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 12);
}

TEST(PulseConnect, HostWithoutServerCanBeDroppedAtOnce) {
  // Three hosts are created and destroyed. The first is never queried; the others fail one query
  // before being dropped.
  for (int i = 0; i < 3; ++i) {
    PulseOptions o;
    o.server = "unix:/nonexistent/qm/pulse/native";
    auto host = make_pulse_audio_host(o);
    if (i > 0) {
      EXPECT_FALSE(host->input_devices().ok());
    }
  }
}
