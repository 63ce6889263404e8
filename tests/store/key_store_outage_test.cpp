// The sign-in token across runs of the program whose Secret Service goes away and comes back: a
// private D-Bus and gnome-keyring of the test's own, stopped, locked and started again between
// runs (each run is one key_store_run process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/run_command.h"
#include "fixtures/test_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qm::testing::read_file;

// The stored value of "desktop_token" as the file holds it.
std::string stored_token(const fs::path& settings) {
  // Returns the raw JSON text after `"desktop_token": ` up to the end of its line, with any
  // trailing comma dropped. A sealed value therefore keeps its quotes, and an empty token reads as
  // "null". This relies on the pretty layout of one key per line. If the key is absent it returns
  // "(no key)".
  const std::string text = read_file(settings);
  const std::string key = "\"desktop_token\": ";
  auto pos = text.find(key);
  if (pos == std::string::npos) return "(no key)";
  pos += key.size();
  std::string value = text.substr(pos, text.find('\n', pos) - pos);
  if (!value.empty() && value.back() == ',') value.pop_back();
  return value;
}

// A process of the test's own, ended and reaped by stop().
class Child {
 public:
  // Stopping in the destructor keeps a daemon from outliving a test that ended early on a failed
  // ASSERT.
  ~Child() { stop(); }

  // Runs args[0] from PATH with the current environment. Each entry of env replaces an inherited
  // variable of the same name. Standard output and standard error are appended to log, and input
  // is written to standard input, which is then closed.
  void start(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log,
             const std::string& input = {}) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) {
      // The name is everything before '='. An entry with no '=' gives npos, and the view then
      // takes the whole entry.
      const std::string_view name(*e, std::string_view(*e).find('='));
      bool replaced = false;
      // The "NAME=" prefix is compared, so that an override of FOO does not also drop an inherited
      // FOOBAR.
      for (const auto& o : env) replaced |= o.compare(0, name.size() + 1, std::string(name) + "=") == 0;
      if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    // O_CLOEXEC keeps this log descriptor out of later children, while the child's dup2 copies on
    // 1 and 2 do not carry the flag and so stay open.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::close(in[1]);
      ::execvpe(argv[0], argv.data(), envp.data());
      // Reached only when execvpe fails. _exit skips the exit handlers of the forked copy of the
      // test process.
      _exit(127);
    }
    ::close(in[0]);
    ::close(out);
    // The input is written all at once and the write end is then closed, so the child reads it and
    // then sees end of file. The result is deliberately ignored.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  }

  // Sends SIGTERM and reaps the child. Resetting pid_ makes a second call, such as the one from
  // the destructor, do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A session bus without service activation, and gnome-keyring on it with an unlocked login
// keyring that lives on disk across restarts.
class PrivateSecretService {
 public:
  // Only writes files, and nothing runs until start_bus. The bus config listens on a socket inside
  // dir_, uses EXTERNAL authentication and allows every send and name.
  explicit PrivateSecretService(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
  }

  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

  // Waits up to 10 seconds for the socket file to appear, and prints the daemon's log if it never
  // does.
  void start_bus() {
    bus_.start({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"}, {},
               dir_ / "dbus.log");
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ / "bus"); })) << read_file(dir_ / "dbus.log");
  }
  void stop_bus() {
    bus_.stop();
    // The socket must be gone once the daemon has been stopped.
    ASSERT_FALSE(fs::exists(dir_ / "bus"));
  }
  // HOME and XDG_DATA_HOME point into dir_/home, so the login keyring is kept on disk there across
  // restarts. The password given on standard input unlocks it with --unlock.
  void start_keyring() {
    const std::string home = (dir_ / "home").string();
    keyring_.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                   {"HOME=" + home, "XDG_DATA_HOME=" + home + "/share", "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                    "DBUS_SESSION_BUS_ADDRESS=" + address()},
                   dir_ / "keyring.log", "test-password");
    // The keyring counts as started only once org.freedesktop.secrets has an owner on the bus.
    ASSERT_TRUE(wait_for([&] { return keyring_answers(); })) << read_file(dir_ / "keyring.log");
  }
  void stop_keyring() {
    keyring_.stop();
    ASSERT_FALSE(keyring_answers());
  }
  // Locks the login collection through the Secret Service Lock call. The keyring daemon keeps
  // running.
  void lock() {
    auto [out, rc] = qm::testing::run(bus_cmd() +
                                      " --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                                      "org.freedesktop.Secret.Service.Lock "
                                      "array:objpath:/org/freedesktop/secrets/collection/login 2>&1");
    ASSERT_EQ(rc, 0) << out;
  }

 private:
  std::string bus_cmd() const { return "DBUS_SESSION_BUS_ADDRESS=" + address() + " dbus-send --session --print-reply"; }
  // Asks the bus whether anyone owns org.freedesktop.secrets. If the bus itself is gone, dbus-send
  // fails and this returns false.
  bool keyring_answers() const {
    auto [out, rc] = qm::testing::run(bus_cmd() +
                                      " --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
                                      "string:org.freedesktop.secrets 2>/dev/null");
    return rc == 0 && out.find("boolean true") != std::string::npos;
  }
  // Polls every 20 ms for up to 10 s.
  static bool wait_for(const std::function<bool()>& ok) { return qm::testing::eventually(ok, 10s, 20ms); }

  fs::path dir_;
  // Members are destroyed in reverse order, so keyring_ stops before bus_.
  Child bus_;
  Child keyring_;
};

// An outage as a pair of steps: away takes the Secret Service down, and back brings it up again.
struct Outage {
  const char* name;
  std::function<void(PrivateSecretService&)> away;
  std::function<void(PrivateSecretService&)> back;
};

void PrintTo(const Outage& o, std::ostream* os) {
  *os << o.name;
}

const Outage kOutages[] = {
    {"bus_gone",
     [](PrivateSecretService& s) {
       // The keyring stops first so that its stop check can still query the bus. On the way back
       // the bus starts first for the same reason.
       s.stop_keyring();
       s.stop_bus();
     },
     [](PrivateSecretService& s) {
       s.start_bus();
       s.start_keyring();
     }},
    {"keyring_gone", [](PrivateSecretService& s) { s.stop_keyring(); },
     [](PrivateSecretService& s) { s.start_keyring(); }},
    {"keyring_locked", [](PrivateSecretService& s) { s.lock(); },
     [](PrivateSecretService& s) {
       s.stop_keyring();  // a fresh start unlocks the login keyring again
       s.start_keyring();
     }},
};

class KeyStoreOutage : public ::testing::TestWithParam<Outage> {
 protected:
  void SetUp() override {
    // Each test starts with the bus and an unlocked keyring running.
    service_ = std::make_unique<PrivateSecretService>(dir_ / "svc");
    ASSERT_NO_FATAL_FAILURE(service_->start_bus());
    ASSERT_NO_FATAL_FAILURE(service_->start_keyring());
  }
  // Resetting stops the keyring, then the bus, while dir_ still exists.
  void TearDown() override { service_.reset(); }

  // One run of the program; its output, which must never hold a token.
  std::string run(const std::string& op, const std::string& value) {
    // QM_KEY_STORE_RUN is a string literal joined at compile time. Every run uses the same config
    // base, purpose and settings file, so state carries over between runs, and standard error is
    // merged into the output that is returned.
    auto [out, rc] = qm::testing::run("DBUS_SESSION_BUS_ADDRESS=" + service_->address() + " " QM_KEY_STORE_RUN " " +
                                      (dir_ / "config").string() + " token-key " + settings().string() + " " + op +
                                      " " + value + " 2>&1");
    EXPECT_EQ(rc, 0) << op << " " << value << ":\n" << out;
    // Both tokens are checked on every run, whichever one the run was given.
    for (const char* token : {kBefore, kDuring})
      EXPECT_EQ(out.find(token), std::string::npos) << "token in the output:\n" << out;
    return out;
  }
  fs::path settings() const { return dir_ / "settings.json"; }
  fs::path key_file() const { return dir_ / "config" / "dev.quillmoran.app" / "token.key"; }

  // Two distinct tokens let a check tell which sign-in the stored value opens to.
  static constexpr const char* kBefore = "tok-before-outage-5e1f";
  static constexpr const char* kDuring = "tok-during-outage-9c2a";
  qm::testing::TestDir dir_{"kso"};
  std::unique_ptr<PrivateSecretService> service_;
};

// The token is sealed with the keyring's key, so no key file exists. During the outage the token
// reads as none, yet a setting change writes the sealed text back unchanged and makes no file key.
// Once the service is back the old token opens, and the new hotkey is kept.
TEST_P(KeyStoreOutage, SignInBeforeTheOutageSurvivesARunWithoutTheKeyring) {
  EXPECT_NE(run("sign-in", kBefore).find("saved"), std::string::npos);
  EXPECT_FALSE(fs::exists(key_file()));  // the key is in the keyring
  const std::string sealed = stored_token(settings());
  // A leading quote means a sealed string was stored, not null.
  ASSERT_EQ(sealed.front(), '"');

  GetParam().away(*service_);
  std::string out = run("check", kBefore);
  EXPECT_NE(out.find("token: none"), std::string::npos) << out;
  EXPECT_NE(out.find("signed out for now"), std::string::npos) << out;
  EXPECT_NE(run("set-hotkey", "Alt+KeyQ").find("saved"), std::string::npos);
  EXPECT_EQ(stored_token(settings()), sealed);  // byte for byte
  EXPECT_FALSE(fs::exists(key_file()));         // no new key was made

  GetParam().back(*service_);
  out = run("check", kBefore);
  EXPECT_NE(out.find("token: same"), std::string::npos) << out;
  EXPECT_NE(out.find("hotkey: Alt+KeyQ"), std::string::npos) << out;
}

// Signing in during the outage seals with a new file key and logs the outage, and that file key
// opens the token. After the service returns, both keys are found, so the file key still opens the
// token, and the next save reseals it with the keyring's key. In the second outage the file key
// cannot open that text, so it loads as none but is kept byte for byte.
TEST_P(KeyStoreOutage, SignInDuringTheOutageOpensOnceTheKeyringIsBack) {
  EXPECT_NE(run("sign-in", kBefore).find("saved"), std::string::npos);  // the keyring holds a key

  GetParam().away(*service_);
  EXPECT_NE(run("sign-in", kDuring).find("Secret Service unavailable"), std::string::npos);
  EXPECT_TRUE(fs::exists(key_file()));
  EXPECT_NE(run("check", kDuring).find("token: same"), std::string::npos);

  // Back: the file key opens it, and the next save seals it with the keyring's key.
  GetParam().back(*service_);
  EXPECT_NE(run("check", kDuring).find("token: same"), std::string::npos);
  EXPECT_NE(run("set-hotkey", "Alt+KeyW").find("saved"), std::string::npos);
  const std::string sealed = stored_token(settings());

  // Away again: the file key does not open that one, so it is kept; back, it opens.
  GetParam().away(*service_);
  EXPECT_NE(run("check", kDuring).find("token: none"), std::string::npos);
  EXPECT_NE(run("set-hotkey", "Alt+KeyE").find("saved"), std::string::npos);
  EXPECT_EQ(stored_token(settings()), sealed);
  GetParam().back(*service_);
  const std::string out = run("check", kDuring);
  EXPECT_NE(out.find("token: same"), std::string::npos) << out;
  EXPECT_NE(out.find("hotkey: Alt+KeyE"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Outages, KeyStoreOutage, ::testing::ValuesIn(kOutages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
