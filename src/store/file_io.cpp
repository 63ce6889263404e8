/*
 * Reads whole store files and replaces them atomically on POSIX. replace_file writes a uniquely
 * named temporary beside the target, syncs it, renames it over the target and syncs the folder,
 * then sweeps temporaries left by dead processes. The reporting wrappers add warn lines, and
 * set_aside moves a file that does not parse out of the way before a caller overwrites it.
 * file_lock hands out one mutex per resolved path from a registry that lives for the whole
 * process, so callers can serialize their load-change-save cycles on one file.
 */
#include "store/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "common/log.h"
#include "common/os_fs.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace qm::store::io {

Result<std::optional<std::string>> read_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a path whose parent is not a folder, counts as absent rather than as an
    // error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return Error(os_error_text(errno));
  }
  std::string bytes;
  char buf[65536];
  // Reads in 64 KiB chunks until read returns 0; a read interrupted by a signal (EINTR) is retried
  // rather than reported.
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Error(os_error_text(e));
    }
    if (r == 0) break;
    bytes.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

Result<std::string> as_text(std::string bytes) {
  if (!is_valid_utf8(bytes)) return Error("stream did not contain valid UTF-8");
  return bytes;
}

Result<std::optional<std::string>> read_text(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes || !bytes->has_value()) return bytes;
  auto text = as_text(std::move(**bytes));
  if (!text) return Error(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

Status create_dirs(const fs::path& dir) {
  if (auto failed = qm::create_dirs(dir)) return Error(os_error_text(failed->err));
  return {};
}

namespace {

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may accept fewer bytes than asked; the loop drops what was written and resends the
    // rest until the view is empty.
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  // Process id plus a per-process counter gives names such as "history.json.tmp.4242.0";
  // remove_stale_temps parses the pid part back.
  return ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// Temp files left by a writer that died before its rename: "<name>.tmp.<pid>.<n>" of a process
// that no longer exists.
void remove_stale_temps(const fs::path& path) {
  std::error_code ec;
  const std::string prefix = path.filename().string() + ".tmp.";
  // Any error opening or advancing the iterator ends the sweep silently.
  for (fs::directory_iterator it(dir_or_dot(path.parent_path()), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // strtol stops at the dot after the pid. A name with no digits there gives 0 and is skipped,
    // as are this process's own temps, which may belong to a write still running on another
    // thread.
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only tests whether the process exists. ESRCH means it does not; EPERM (alive but
    // not ours) keeps the file.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

// The warn line of a write that failed (the change is lost).
void warn_write_failed(const fs::path& path, std::string_view why) {
  log::warn(log::kStore, "{} could not be written ({}); the change is lost", path.filename().string(), log::esc(why));
}

}  // namespace

Status replace_file(const fs::path& path, std::string_view text) {
  const fs::path dir = path.parent_path();
  if (auto st = create_dirs(dir); !st) return st;
  fs::path tmp;
  int fd = -1;
  // O_EXCL makes open fail with EEXIST when the name is taken; up to 100 fresh names are tried,
  // and any other error ends the attempt at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path;
    tmp += temp_suffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Error(os_error_text(errno));
  }
  if (fd < 0) return Error(os_error_text(EEXIST));
  // Gives up on the new file: closes it if still open and removes it.
  auto abandon = [&](Status st) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  };
  // Every failure path goes through abandon, so no temp file is left behind and the target is
  // untouched until the rename.
  if (auto st = write_all(fd, text); !st) return abandon(std::move(st));
  // Syncing before the rename means a crash cannot leave the target name on an empty or partial
  // file.
  if (::fsync(fd) != 0) return abandon(Error(os_error_text(errno)));
  const int closed = ::close(fd);
  // fd is cleared before the close result is checked, so abandon does not close the descriptor a
  // second time.
  fd = -1;
  if (closed != 0) return abandon(Error(os_error_text(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(Error(os_error_text(errno)));
  // Syncing the folder makes the rename itself durable.
  sync_dir(dir);
  remove_stale_temps(path);
  return {};
}

void replace_or_warn(const fs::path& path, std::string_view text) {
  (void)replace_reporting(path, text);
}

Status replace_reporting(const fs::path& path, std::string_view text) {
  auto st = replace_file(path, text);
  if (!st) warn_write_failed(path, st.error().text());
  return st;
}

void set_aside(const fs::path& path, std::string_view why) {
  fs::path aside = path;
  aside += ".corrupt";
  // rename overwrites an older "<name>.corrupt", so only the latest damaged copy is kept.
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    log::warn(log::kStore, "{} does not read ({}); kept as {}", path.filename().string(), log::esc(why),
              aside.filename().string());
  } else {
    log::warn(log::kStore, "{} does not read ({}) and could not be set aside: {}", path.filename().string(),
              log::esc(why), os_error_text(errno));
  }
}

void warn_unreadable(const fs::path& path, std::string_view why) {
  log::warn(log::kStore, "{} could not be read ({}); the change is dropped", path.filename().string(), log::esc(why));
}

std::mutex& file_lock(const fs::path& path) {
  static std::mutex registry_mu;
  // Allocated with new and never freed, so returned references stay valid until the process ends,
  // even during static destruction.
  static auto* registry = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::error_code ec;
  // weakly_canonical resolves the existing part of the path (links, "..") so different spellings
  // of one file map to one key; ec is shared, so a failure in either step is caught.
  fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
  // The key then rests on the path's spelling alone, without following links.
  if (ec) key = fs::absolute(path, ec).lexically_normal();
  std::lock_guard lock(registry_mu);
  // operator[] inserts an empty slot for a new path; each mutex sits behind a unique_ptr, so its
  // address never changes.
  auto& slot = (*registry)[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace qm::store::io
