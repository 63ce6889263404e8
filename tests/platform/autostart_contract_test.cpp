// One contract, two start-at-login facilities: the in-memory one and the XDG autostart entry in a
// configuration folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/os_fs.h"
#include "fixtures/eventually.h"
#include "fixtures/run_command.h"
#include "fixtures/test_dir.h"
#include "platform/autostart.h"
#include "platform/fake/fake_autostart.h"
#include "platform/linux/autostart_xdg.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::platform::Autostart;
using qm::platform::fake::FakeAutostart;
using qm::platform::linux_backend::desktop_exec_argument;
using qm::platform::linux_backend::desktop_exec_value;
using qm::platform::linux_backend::make_xdg_autostart;
using qm::platform::linux_backend::XdgAutostartOptions;
using qm::testing::read_file;
using qm::testing::TestDir;
using qm::testing::write_file;

// The entry's path relative to the configuration base. The XDG driver and the XDG tests both build
// their file paths from it.
constexpr const char* kEntry = "autostart/dev.quillmoran.app.desktop";

// How each backend plays the user or another program changing the entry behind our back.
struct Driver {
  virtual ~Driver() = default;
  // Every call must give an Autostart over the same stored entry, because a test checks that a
  // second instance reads what the first wrote.
  virtual std::shared_ptr<Autostart> make() = 0;
  virtual void hide_entry() = 0;         // our entry, switched off by the user
  virtual void put_foreign_entry() = 0;  // an entry under our name that starts another program
  virtual bool has_entry() = 0;
  virtual void break_writes() = 0;  // the entry cannot be written any more
};

// Each method forwards to one FakeAutostart, and make() hands out that same object every time.
class FakeDriver final : public Driver {
 public:
  std::shared_ptr<Autostart> make() override { return fake_; }
  void hide_entry() override { fake_->hide_entry(); }
  void put_foreign_entry() override { fake_->put_foreign_entry(); }
  bool has_entry() override { return fake_->has_entry(); }
  // The reason given is the same text the XDG driver gets from the OS when a file blocks the
  // folder, so one test checks both backends.
  void break_writes() override { fake_->fail_writes("Not a directory"); }

 private:
  std::shared_ptr<FakeAutostart> fake_ = std::make_shared<FakeAutostart>();
};

class XdgDriver final : public Driver {
 public:
  std::shared_ptr<Autostart> make() override {
    XdgAutostartOptions o;
    o.config_base = dir_.path();
    return make_xdg_autostart(o);
  }
  // Appends Hidden=true after the entry that enable wrote, so the entry must already exist.
  void hide_entry() override {
    std::string text = read_file(dir_ / kEntry);
    ASSERT_FALSE(text.empty());
    write_file(dir_ / kEntry, text + "Hidden=true\n");
  }
  void put_foreign_entry() override {
    // The entry exists under our name, but its Exec starts another program, so it must not count
    // as ours.
    write_file(dir_ / kEntry, "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/true --flag\n");
  }
  bool has_entry() override { return fs::exists(dir_ / kEntry); }
  // A regular file named "autostart" where the folder should be makes any write below it fail with
  // "Not a directory".
  void break_writes() override {
    fs::remove_all(dir_ / "autostart");
    write_file(dir_ / "autostart", "a file where the folder belongs");
  }

 private:
  // Each driver gets its own directory, so every parameterized test starts with no entry.
  TestDir dir_{"autostart"};
};

struct Backend {
  const char* name;
  // A factory rather than a driver, so each test gets fresh state.
  std::function<std::unique_ptr<Driver>()> make;
};
// gtest prints the parameter with this function in failure messages, showing the backend's name
// instead of raw bytes.
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

class AutostartContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    driver = GetParam().make();
    a = driver->make();
  }
  // An error from is_enabled is recorded as a failure and treated as off.
  bool enabled() {
    auto r = a->is_enabled();
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  }
  std::unique_ptr<Driver> driver;
  std::shared_ptr<Autostart> a;
};

// Disable with nothing to remove and a second enable must both succeed, so each call can be
// repeated.
TEST_P(AutostartContract, EnableAndDisableAreReportedAndRepeatable) {
  EXPECT_FALSE(enabled());
  EXPECT_TRUE(a->disable());  // nothing to remove
  ASSERT_TRUE(a->enable());
  EXPECT_TRUE(enabled());
  ASSERT_TRUE(a->enable());
  EXPECT_TRUE(enabled());
  EXPECT_TRUE(driver->make()->is_enabled().value_or(false));  // another instance reads the same entry
  ASSERT_TRUE(a->disable());
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(driver->has_entry());
  EXPECT_TRUE(a->disable());
}

// After the user hides the entry it reads as off, and enable must turn it on again rather than
// keep the hidden entry.
TEST_P(AutostartContract, HiddenEntryIsOffUntilEnabledAgain) {
  ASSERT_TRUE(a->enable());
  driver->hide_entry();
  EXPECT_FALSE(enabled());
  ASSERT_TRUE(a->enable());
  EXPECT_TRUE(enabled());
}

// enable overwrites the foreign entry. disable then removes the foreign entry that was put back,
// so no entry is left.
TEST_P(AutostartContract, ForeignEntryIsNotOurs) {
  driver->put_foreign_entry();
  EXPECT_FALSE(enabled());
  ASSERT_TRUE(a->enable());  // replaced by ours
  EXPECT_TRUE(enabled());
  driver->put_foreign_entry();
  ASSERT_TRUE(a->disable());
  EXPECT_FALSE(driver->has_entry());
}

// enable must fail, carry the OS reason in its error text, and leave the state reading off rather
// than as an error.
TEST_P(AutostartContract, WriteFailureIsAnErrorWithTheReason) {
  driver->break_writes();
  auto st = a->enable();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("Not a directory"), std::string::npos) << st.error().text();
  EXPECT_FALSE(enabled());
}

// The third argument names the instances, which gives test names ending in "/fake" and "/xdg".
INSTANTIATE_TEST_SUITE_P(Backends, AutostartContract,
                         ::testing::Values(Backend{"fake", [] { return std::make_unique<FakeDriver>(); }},
                                           Backend{"xdg", [] { return std::make_unique<XdgDriver>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The XDG entry itself -----------------------------------------------------------------------------

TEST(XdgAutostart, EntryStartsTheRunningExecutable) {
  TestDir dir("autostart_entry");
  XdgAutostartOptions o;
  o.config_base = dir.path();
  ASSERT_TRUE(make_xdg_autostart(o)->enable());
  const auto exe = qm::running_executable_path();
  ASSERT_TRUE(exe);
  // The exact bytes written: the path is quoted in Exec, and the file ends with Terminal=false and
  // a newline.
  EXPECT_EQ(read_file(dir / kEntry),
            "[Desktop Entry]\nType=Application\nName=Quillmoran\nExec=\"" + exe->string() + "\"\nTerminal=false\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / kEntry).c_str(), &st), 0);
  // The mask 07777 drops the file-type bits, leaving only the permission bits to compare with
  // 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Written through a rename: nothing else is left in the folder.
  int files = 0;
  // A temporary file left behind by the write would make the count 2.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "autostart")) ++files;
  EXPECT_EQ(files, 1);
}

// Paths that need the Exec quoting: a launcher (GIO's, as "gio launch" and the sessions built on
// GIO run an entry) must start exactly that file.
TEST(XdgAutostart, ExecQuotingSurvivesALauncher) {
  if (!qm::testing::sh("command -v gio >/dev/null")) GTEST_SKIP() << "no gio";
  TestDir dir("autostart_exec");
  // Names with quotes, percent signs, shell characters, a tab, a newline and non-ASCII text, each
  // used as a directory inside the program's path.
  for (const std::string name :
       {"with space", "quote\"d", "per%cent %u", "100%", "%%", "%", "dollar$HOME", "back\\slash", "tick`id`",
        "single'quote", "semi;colon&amp|pipe", "tab\there", "new\nline", "equals=sign", "-dash", "ünïcødé"}) {
    SCOPED_TRACE(name);
    const fs::path prog = dir / ("bin/" + name + "/prog");
    const fs::path out = dir / "ran.txt";
    // Removing the old output keeps an earlier run from satisfying this one.
    fs::remove(out);
    // The script writes its own $0 with no trailing newline, so the test can compare the exact
    // path the launcher started.
    write_file(prog, "#!/bin/sh\nprintf '%s' \"$0\" > '" + out.string() + "'\n");
    ::chmod(prog.c_str(), 0755);
    XdgAutostartOptions o;
    o.config_base = dir / "config";
    o.executable = prog;
    auto a = make_xdg_autostart(o);
    ASSERT_TRUE(a->enable());
    EXPECT_TRUE(a->is_enabled().value_or(false));

    const std::string entry = (dir / "config" / kEntry).string();
    // The launched script may write its output after gio returns, so the check below polls for up
    // to 10 s.
    auto [said, status] = qm::testing::run("gio launch '" + entry + "' 2>&1");
    ASSERT_EQ(status, 0) << said << read_file(entry);
    EXPECT_TRUE(qm::testing::eventually([&] { return fs::exists(out) && read_file(out) == prog.string(); }, 10s, 20ms))
        << read_file(out) << "\n"
        << read_file(entry);
  }
}

// In these C literals a quote in a path becomes two backslashes and a quote inside the Exec value.
// For example, /a"b is written as "/a\\"b". A percent sign is doubled, so /100% becomes "/100%%".
// A newline becomes the two characters \n.
TEST(XdgAutostart, QuotingTable) {
  EXPECT_EQ(desktop_exec_argument("/usr/bin/quillmoran"), "\"/usr/bin/quillmoran\"");
  EXPECT_EQ(desktop_exec_argument("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(desktop_exec_argument("/a\"b"), "\"/a\\\\\"b\"");
  EXPECT_EQ(desktop_exec_argument("/a$b`c"), "\"/a\\\\$b\\\\`c\"");
  EXPECT_EQ(desktop_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(desktop_exec_argument("/100%"), "\"/100%%\"");
  EXPECT_EQ(desktop_exec_argument("/a\nb"), "\"/a\\nb\"");
  // A path with a "%" goes through the shell, which GIO finds.
  EXPECT_EQ(desktop_exec_value("/usr/bin/quillmoran"), "\"/usr/bin/quillmoran\"");
  // A path with "%" is passed as an argument to /bin/sh -c with the script exec "$0", with its
  // percent signs doubled.
  EXPECT_EQ(desktop_exec_value("/100%/q"), "\"/bin/sh\" -c \"exec \\\\\"\\\\$0\\\\\"\" \"/100%%/q\"");
}

TEST(XdgAutostart, EntriesThatAreOff) {
  TestDir dir("autostart_off");
  const auto exe = qm::running_executable_path();
  ASSERT_TRUE(exe);
  // Has no trailing newline, so rows can add arguments or further keys to the same Exec line.
  const std::string ours = "[Desktop Entry]\nType=Application\nName=Q\nExec=" + desktop_exec_argument(exe->string());
  // The form a program whose path holds a "%" is written in: started through the shell.
  const std::string via_shell =
      "[Desktop Entry]\nType=Application\nName=Q\nExec=\"/bin/sh\" -c \"exec \\\\\"\\\\$0\\\\\"\" ";
  struct Row {
    std::string text;
    bool on;
  };
  // Only rows with Type=Application in [Desktop Entry] whose Exec starts the running executable,
  // directly or through the shell form, count as on, and extra arguments are allowed. Hidden=true
  // or X-GNOME-Autostart-enabled=false turns a row off. Empty or malformed text also reads as off,
  // not as an error.
  const Row rows[] = {
      {ours + "\n", true},
      {ours + " --some-flag %U\n", true},
      {ours + "\nHidden=false\n", true},
      {ours + "\nHidden=true\n", false},
      {via_shell + desktop_exec_argument(exe->string()) + "\n", true},
      {via_shell + desktop_exec_argument(exe->string() + "-other") + "\n", false},
      {ours + "\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nType=Link\nName=Q\nExec=" + desktop_exec_argument(exe->string()) + "\n", false},
      {"[Desktop Entry]\nType=Application\nName=Q\n", false},
      {"[Desktop Entry]\nType=Application\nName=Q\nExec=\"" + exe->string() + "-other\"\n", false},
      {"[Other Group]\nType=Application\nExec=" + desktop_exec_argument(exe->string()) + "\n", false},
      {"not a desktop entry at all\n", false},
      {"", false},
  };
  XdgAutostartOptions o;
  o.config_base = dir.path();
  auto a = make_xdg_autostart(o);
  for (const auto& r : rows) {
    write_file(dir / kEntry, r.text);
    auto got = a->is_enabled();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, r.on) << r.text;
  }
}

// Where the entry goes without a folder given: $XDG_CONFIG_HOME when absolute, else ~/.config.
TEST(XdgAutostart, FolderFromTheEnvironment) {
  TestDir dir("autostart_env");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // The values are copied because setenv may invalidate the pointers that getenv returned.
  const std::string keep_xdg = old_xdg ? old_xdg : "", keep_home = old_home ? old_home : "";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  struct Row {
    std::optional<std::string> xdg;  // none: unset
    fs::path where;
  };
  // Only an absolute XDG_CONFIG_HOME is used. An unset, empty or relative value falls back to
  // $HOME/.config.
  const Row rows[] = {{(dir / "xdg").string(), dir / "xdg" / kEntry},
                      {std::nullopt, dir / "home/.config" / kEntry},
                      {"", dir / "home/.config" / kEntry},
                      {"relative/config", dir / "home/.config" / kEntry}};
  // A single instance is built before the environment changes, so the folder has to be read from
  // the environment on each call.
  auto a = make_xdg_autostart();
  for (const auto& r : rows) {
    if (r.xdg)
      ::setenv("XDG_CONFIG_HOME", r.xdg->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(a->enable());
    EXPECT_TRUE(fs::exists(r.where)) << r.where;
    EXPECT_TRUE(a->is_enabled().value_or(false));
    ASSERT_TRUE(a->disable());
    EXPECT_FALSE(fs::exists(r.where));
  }
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // With neither variable set there is no folder, so enable fails and is_enabled returns an error.
  auto st = a->enable();
  EXPECT_FALSE(st);
  EXPECT_FALSE(a->is_enabled());
  // Only variables that were set before are restored, and the others stay unset.
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", keep_home.c_str(), 1);
}

}  // namespace
