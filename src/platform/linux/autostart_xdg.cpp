/*
 * Manages an XDG autostart desktop entry for the running program or a chosen executable. enable
 * builds the entry text and replaces the file through a temp file and rename, disable unlinks it,
 * and is_enabled parses it with GKeyFile and checks that it would start and names the same
 * program. The Exec= value is built by desktop_exec_value and read back by exec_program, so the
 * two must change together. A per-instance mutex serializes file access, and the entry path is
 * resolved anew at each call from the options or the environment.
 */
#include "platform/linux/autostart_xdg.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/os_fs.h"

namespace fs = std::filesystem;

namespace qm::platform::linux_backend {
namespace {

constexpr const char* kGroup = "Desktop Entry";

// A string value of a desktop entry (escapes of the value itself only).
std::string entry_string(std::string_view s) {
  // Only backslash, newline, tab and carriage return are escaped, e.g. a\b becomes a\\b; every
  // other byte is copied unchanged.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string describe(const GError* e) {
  // A null GError or one with no message both give the fixed text.
  return e && e->message ? e->message : "unknown error";
}

// GIO loads an entry only when the program named first in its Exec= value exists, read with the
// field codes left as they are, and so never finds a path whose "%" is written "%%". Such a path is
// started through the shell instead: an argument of its own, which the shell executes.
constexpr std::string_view kShell = "/bin/sh";
// The shell runs $0, the argument after the -c script, which holds the program path;
// desktop_exec_value writes this exact string and exec_program compares against it.
constexpr std::string_view kRunFirstArgument = "exec \"$0\"";

// The program an Exec= value starts: field codes expanded as a launcher does without files ("%%"
// is "%", the others give nothing), then split by the shell's quoting rules.
std::optional<std::string> exec_program(const std::string& exec) {
  std::string expanded;
  // "%%" gives one "%", any other "%x" pair is dropped, and a lone trailing "%" is dropped too.
  // Example: prog %U x%%y becomes "prog  x%y".
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '%') {
      expanded += exec[i];
    } else if (i + 1 < exec.size()) {
      if (exec[i + 1] == '%') expanded += '%';
      ++i;
    }
  }
  gint argc = 0;
  gchar** argv = nullptr;
  // Unbalanced quotes or an empty value fail parsing and count as no program; the GError is not
  // requested.
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr) || argc < 1) return std::nullopt;
  // Only the exact four-word form desktop_exec_value writes for a '%' path is recognized, and then
  // the fourth word, the real program, is taken.
  const bool through_shell =
      argc == 4 && argv[0] == kShell && argv[1] == std::string_view("-c") && argv[2] == kRunFirstArgument;
  // The word is copied into a std::string before argv is freed.
  std::string program = argv[through_shell ? 3 : 0];
  g_strfreev(argv);
  return program;
}

// A bare name is resolved through PATH. Equal strings match at once; otherwise fs::equivalent
// compares the files themselves, so a symlink or a differently spelled path to our executable
// counts. An error, such as a missing file, counts as different.
bool same_file(const std::string& program, const fs::path& ours) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    gchar* found = g_find_program_in_path(program.c_str());
    if (!found) return false;
    path = found;
    g_free(found);
  }
  if (path == ours.string()) return true;
  std::error_code ec;
  return fs::equivalent(path, ours, ec) && !ec;
}

// Readers see either the old entry or the whole new one, because the text goes into a hidden temp
// file beside the target that is renamed over it; every failure after mkostemp removes the temp
// file.
Status write_whole(const fs::path& path, const std::string& text) {
  const auto fail = [&](int err) {
    return Error("Could not write the start-at-login entry " + path.string() + ": " + os_error_text(err));
  };
  const fs::path dir = path.parent_path();
  if (auto bad = create_dirs(dir)) return fail(bad->err);
  // Appended, not "." + name: g++ 12 warns wrongly (-Wrestrict) about that at -O3.
  std::string tmp_name = ".";
  tmp_name += path.filename().string();
  tmp_name += ".XXXXXX";
  std::string tmp = (dir / tmp_name).string();
  // mkostemp rewrites the XXXXXX in tmp in place, so tmp then names the real temp file for unlink
  // and rename.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(err);
  };
  // mkostemp creates the file 0600; the entry is made readable by all.
  if (::fchmod(fd, 0644) != 0) return abandon(errno);
  std::string_view rest = text;
  // write may take only part of the buffer, so the loop advances past what was written; EINTR
  // retries without advancing.
  while (!rest.empty()) {
    const ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  // Data is flushed before the rename so the renamed entry cannot turn up empty after a crash.
  if (::fsync(fd) != 0) return abandon(errno);
  // After a failed close the descriptor is already released, so only the temp file is removed
  // rather than calling abandon.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // The directory is synced so the rename itself persists; its result is not checked.
  sync_dir(dir);
  return {};
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(XdgAutostartOptions options) : opt_(std::move(options)) {}

  // Path and executable are resolved before the lock, so only the file write is serialized.
  Status enable() override {
    auto path = entry_path();
    if (!path) return path.error();
    auto exe = executable();
    if (!exe) return exe.error();
    // Desktop entries are UTF-8: a path that is not cannot be named in one.
    if (!g_utf8_validate(exe->c_str(), -1, nullptr))
      return Error("Could not write the start-at-login entry: the program's path is not UTF-8 text");
    // Only Name and Exec depend on input; Type and Terminal are fixed.
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + entry_string(opt_.name) +
                             "\nExec=" + desktop_exec_value(exe->string()) + "\nTerminal=false\n";
    std::lock_guard lock(mu_);
    return write_whole(*path, text);
  }

  Status disable() override {
    auto path = entry_path();
    if (!path) return path.error();
    std::lock_guard lock(mu_);
    // An entry that does not exist is already disabled, so ENOENT counts as success.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return Error("Could not remove the start-at-login entry " + path->string() + ": " + os_error_text(errno));
    sync_dir(path->parent_path());
    return {};
  }

  // True only when the entry loads, is an Application, is neither hidden nor disabled, and its
  // Exec program is our executable; an entry naming another program reads as off.
  Result<bool> is_enabled() override {
    auto path = entry_path();
    if (!path) return path.error();
    auto exe = executable();
    if (!exe) return exe.error();
    std::lock_guard lock(mu_);
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    const bool loaded = g_key_file_load_from_file(kf, path->c_str(), G_KEY_FILE_NONE, &err);
    if (!loaded) {
      // No entry, or one no session would start: off. A file that cannot be read: an error.
      const bool off = g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT) ||
                       g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOTDIR) || err->domain == G_KEY_FILE_ERROR;
      // The message is copied before err is freed.
      std::string why = describe(err);
      g_error_free(err);
      g_key_file_free(kf);
      if (off) return false;
      return Error("Could not read the start-at-login entry " + path->string() + ": " + why);
    }
    const bool on = entry_is_ours_and_on(kf, *exe);
    g_key_file_free(kf);
    return on;
  }

 private:
  // A missing or non-boolean value gives the fallback, so an absent X-GNOME-Autostart-enabled
  // counts as enabled and an absent Hidden as not hidden.
  static bool flag(GKeyFile* kf, const char* key, bool fallback) {
    GError* err = nullptr;
    const gboolean v = g_key_file_get_boolean(kf, kGroup, key, &err);
    if (err) {
      g_error_free(err);
      return fallback;
    }
    return v;
  }

  static bool entry_is_ours_and_on(GKeyFile* kf, const fs::path& exe) {
    gchar* type = g_key_file_get_string(kf, kGroup, "Type", nullptr);
    const bool app = type && std::string_view(type) == "Application";
    g_free(type);
    if (!app || flag(kf, "Hidden", false) || !flag(kf, "X-GNOME-Autostart-enabled", true)) return false;
    gchar* exec = g_key_file_get_string(kf, kGroup, "Exec", nullptr);
    if (!exec) return false;
    auto program = exec_program(exec);
    g_free(exec);
    return program && same_file(*program, exe);
  }

  // Example: with no config_base, XDG_CONFIG_HOME unset and HOME=/home/u, the app id
  // dev.quillmoran.app gives /home/u/.config/autostart/dev.quillmoran.app.desktop. Relative
  // environment values are skipped.
  Result<fs::path> entry_path() const {
    fs::path base;
    if (opt_.config_base) {
      base = *opt_.config_base;
    } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
      base = x;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
      base = fs::path(home) / ".config";
    } else {
      return Error("No folder for the start-at-login entry: neither XDG_CONFIG_HOME nor HOME is set");
    }
    return base / "autostart" / (opt_.app_id + ".desktop");
  }

  Result<fs::path> executable() const {
    if (opt_.executable) return *opt_.executable;
    return running_executable_path();
  }

  XdgAutostartOptions opt_;
  std::mutex mu_;
};

}  // namespace

// There are two escape layers: the Exec quoting rule puts a backslash before " ` $ and \, and the
// string-value layer doubles each backslash again. Example: a"b is written "a\\"b"; the key-file
// reader yields a\"b and quote parsing gives a"b.
std::string desktop_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      // The quoting rule's backslash, itself escaped as a string value's.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string desktop_exec_value(std::string_view program) {
  // A path without '%' becomes one quoted argument; otherwise /bin/sh -c with kRunFirstArgument
  // and the path, so GIO checks /bin/sh as the program.
  if (program.find('%') == std::string_view::npos) return desktop_exec_argument(program);
  std::string out = desktop_exec_argument(kShell);
  out += " -c ";
  out += desktop_exec_argument(kRunFirstArgument);
  out += ' ';
  out += desktop_exec_argument(program);
  return out;
}

std::shared_ptr<Autostart> make_xdg_autostart(XdgAutostartOptions options) {
  return std::make_shared<XdgAutostart>(std::move(options));
}

}  // namespace qm::platform::linux_backend
