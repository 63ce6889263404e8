/*
 * Parses and orders semantic versions, reads the updater settings from the plugin JSON, and runs
 * the check, download and install steps. check tries the configured endpoints in order until one
 * yields a readable manifest, then compares its version with ours and picks the entry for this
 * build's target. download settles the key and the signature first, then streams the package into
 * a locked temporary file beside the executable and verifies the whole file. install renames that
 * file over the executable. DownloadedUpdate owns the temporary file and its lock, and deletes the
 * file unless release was called after a successful rename.
 */
#include "shell/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <tuple>

#include "common/os_fs.h"
#include "shell/minisign.h"

namespace qm::shell {

namespace fs = std::filesystem;
using nlohmann::json;

// --- versions ------------------------------------------------------------------------------------
namespace {

// An empty string is never numeric, so an empty identifier cannot slip through as a number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Rejects leading zeros ("01", but not "0") and anything over 19 digits; 19 nines is below 2^64,
// so the accumulation below cannot overflow.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// The identifier alphabet is ASCII letters, digits and hyphen; an empty identifier is refused, so
// "1.0.0-a..b" fails.
bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Always yields at least one piece and keeps empty ones: "a..b" gives "a", "", "b" and "" gives a
// single empty piece, which callers then reject.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

// Build metadata is cut off first because it may itself contain '-': in "1.0.0+exp-7" the hyphen
// belongs to the build, not to a pre-release. A leading 'v' is not accepted here; check strips it
// beforehand.
std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1)))
      if (!identifier_chars(id)) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      // Numeric pre-release identifiers must pass numeric_part, so "1.0.0-01" is refused;
      // "1.2.3-rc.1" yields pre = {"rc", "1"}.
      if (!identifier_chars(id) || (all_digits(id) && !numeric_part(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto a = numeric_part(core[0]), b = numeric_part(core[1]), c = numeric_part(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// The build string takes no part in the order, so "1.0.0+a" and "1.0.0+b" compare equal.
std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // A release ranks above its pre-releases.
  if (pre.empty() || o.pre.empty()) {
    if (pre.empty() && o.pre.empty()) return std::strong_ordering::equal;
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Shared identifiers are compared pairwise, numbers by value and others by byte order:
  // 1.0.0-alpha.1 < 1.0.0-alpha.beta because "1" is numeric and "beta" is not.
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    const bool na = all_digits(pre[i]), nb = all_digits(o.pre[i]);
    if (na && nb) {
      // Dereferencing is sound for parsed versions: parse refused any all-digit identifier that
      // numeric_part rejects.
      if (auto c = *numeric_part(pre[i]) <=> *numeric_part(o.pre[i]); c != 0) return c;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers rank lower
    } else if (auto c = pre[i].compare(o.pre[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // When every shared identifier is equal, the longer list ranks higher: alpha < alpha.1.
  return pre.size() <=> o.pre.size();
}

// Chosen at compile time from the architecture macro; the result is the key looked up under
// "platforms" in the manifest.
std::string update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

// Missing or ill-typed parts leave the defaults: non-string endpoints are skipped, and an absent
// pubkey stays empty, which makes download refuse later.
UpdaterConfig updater_config_from(const json& plugins, std::string current_version) {
  UpdaterConfig c;
  c.current_version = std::move(current_version);
  if (!plugins.is_object()) return c;
  auto u = plugins.find("updater");
  if (u == plugins.end() || !u->is_object()) return c;
  if (auto e = u->find("endpoints"); e != u->end() && e->is_array())
    for (const auto& x : *e)
      if (x.is_string()) c.endpoints.push_back(x.get<std::string>());
  if (auto k = u->find("pubkey"); k != u->end() && k->is_string()) c.pubkey = k->get<std::string>();
  return c;
}

// --- files ---------------------------------------------------------------------------------------
void DownloadedUpdate::drop() {
  // The file is unlinked while its descriptor is still open; closing the descriptor in release
  // then drops the lock.
  if (!file_.empty()) ::unlink(file_.c_str());
  release();
}

// Forgets the name without unlinking it, so the destructor leaves an installed file, now the
// executable itself, in place.
void DownloadedUpdate::release() {
  file_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Any package not released by this point is deleted from disk.
DownloadedUpdate::~DownloadedUpdate() {
  drop();
}

// The current file is deleted before taking over the source's, and the source is emptied so its
// destructor touches nothing.
DownloadedUpdate& DownloadedUpdate::operator=(DownloadedUpdate&& o) noexcept {
  if (this != &o) {
    drop();
    file_ = std::move(o.file_);
    fd_ = o.fd_;
    o.file_.clear();
    o.fd_ = -1;
  }
  return *this;
}

namespace {

// How the name of every update file beside the program begins: ".<program>.update-".
std::string update_file_prefix(const fs::path& executable) {
  // Appended, not "." + name: g++ 12 warns wrongly (-Wrestrict) about that at -O3.
  std::string prefix = ".";
  prefix += executable.filename().string();
  prefix += ".update-";
  return prefix;
}

}  // namespace

// Matches the prefix plus exactly six ASCII letters or digits, the length of the mkostemp suffix:
// for /opt/app/app, a name such as ".app.update-a1B2c3" is matched.
std::size_t remove_stale_update_files(const fs::path& executable) {
  const std::string prefix = update_file_prefix(executable);
  auto ours = [&](const std::string& name) {
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
      const char c = name[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
  };
  const fs::path dir = dir_or_dot(executable.parent_path());
  std::size_t removed = 0;
  std::error_code ec;
  // A directory error silently ends the sweep, and the count reached so far is returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ours(name)) continue;
    // O_NOFOLLOW refuses symlinks and O_NONBLOCK keeps a FIFO from blocking the open. A file is
    // removed only when it is regular, owned by the effective user and lockable without waiting.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A download in progress, or a package waiting for its install, holds the lock.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(it->path().c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

namespace {

// The URL is parsed by libcurl and its parsed scheme compared, not a string prefix; an address
// libcurl cannot parse counts as not https.
bool is_https_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  return https;
}

// These errno values are read as "the folder is not writable" and mapped to the package-manager
// refusal.
bool not_writable(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

Error system_install_refusal(const fs::path& dir) {
  return Error("Cannot update here: the folder " + dir.string() +
               " is not writable (a system-wide install). Update Quillmoran through your package manager.");
}

fs::path folder_of(const fs::path& executable) {
  return dir_or_dot(executable.parent_path());
}

// A member that is absent or not a string gives nullopt, so a numeric "version" counts as missing.
std::optional<std::string> string_member(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Writes all of data to fd; false with errno set on failure.
bool write_all(int fd, std::string_view data) {
  // Short writes are resumed from where they stopped, and an interrupted write is retried.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// --- the updater ---------------------------------------------------------------------------------
Result<Updater> Updater::create(UpdaterEnv env) {
  // A single bad endpoint refuses the whole configuration. Checking the version here is what lets
  // check dereference its parse.
  if (env.config.endpoints.empty()) return Error("No update endpoint is configured");
  for (const auto& e : env.config.endpoints)
    if (!is_https_url(e)) return Error("The update endpoint must be an https address: " + e);
  if (!SemVer::parse(env.config.current_version))
    return Error("The program's version is not a semantic version: " + env.config.current_version);
  return Updater(std::move(env));
}

Result<std::optional<UpdateInfo>> Updater::check() const {
  // Dereferencing is sound because create refused a version that does not parse.
  const auto ours = *SemVer::parse(env_.config.current_version);
  std::optional<Error> last;
  // Fetch, status and decode failures move on to the next endpoint and keep only the latest error.
  // A manifest that decodes but is malformed ends the check at once, without trying later
  // endpoints.
  for (const auto& endpoint : env_.config.endpoints) {
    HttpRequest req;
    req.url = endpoint;
    req.timeout = env_.timings.update_check_timeout;
    req.headers.emplace_back("Accept", "application/json");
    req.max_redirects = kMaxUpdateRedirects;
    req.max_body = kMaxAnswerBytes;
    // The body is kept only for 2xx answers.
    req.want_body = [](long status) { return status >= 200 && status <= 299; };
    auto o = http_perform(req, env_.trust);
    if (o.kind == HttpOutcome::Kind::client) {
      last = Error(o.error);
      continue;
    }
    if (o.kind == HttpOutcome::Kind::transport) {
      last = Error("Could not fetch the update manifest: " + o.error);
      continue;
    }
    if (!o.response.success()) {
      last = Error("The update server answered with status " + std::to_string(o.response.status));
      continue;
    }
    auto manifest = decode_json_body(o.response);
    if (!manifest) {
      last = Error("The update manifest could not be read: " + manifest.error().text());
      continue;
    }
    const auto version = string_member(*manifest, "version");
    if (!version) return Error("The update manifest has no version");
    std::string_view bare = *version;
    // Only here is a leading 'v' dropped, so "v1.2.3" is accepted; info.version keeps it as given.
    if (!bare.empty() && bare.front() == 'v') bare.remove_prefix(1);
    const auto theirs = SemVer::parse(bare);
    if (!theirs) return Error("The update manifest's version is not a semantic version: " + *version);
    // An equal or older version means no update: with ours at 1.2.3, a manifest announcing
    // 1.2.3-rc.1 ranks lower and gives none.
    if (*theirs <= ours) return std::optional<UpdateInfo>();

    const json* entry = nullptr;
    if (auto p = manifest->find("platforms"); p != manifest->end() && p->is_object())
      if (auto t = p->find(env_.config.target); t != p->end() && t->is_object()) entry = &*t;
    if (!entry) return Error("The update manifest has no package for " + env_.config.target);
    UpdateInfo info;
    info.version = *version;
    info.current_version = env_.config.current_version;
    auto url = string_member(*entry, "url");
    auto sig = string_member(*entry, "signature");
    if (!url) return Error("The update manifest gives no address for the " + env_.config.target + " package");
    if (!sig) return Error("The update manifest gives no signature for the " + env_.config.target + " package");
    if (!is_https_url(*url)) return Error("The update package address must be an https address: " + *url);
    info.url = std::move(*url);
    info.signature = std::move(*sig);
    // notes and pub_date are optional; a non-string value counts as absent.
    info.notes = string_member(*manifest, "notes");
    info.pub_date = string_member(*manifest, "pub_date");
    info.manifest = std::move(*manifest);
    return std::optional<UpdateInfo>(std::move(info));
  }
  // Reached only when every endpoint failed softly. create guarantees at least one endpoint, so
  // last is set, holding the final endpoint's error.
  return *last;
}

Result<DownloadedUpdate> Updater::download(const UpdateInfo& update, const fs::path& executable,
                                           const DownloadProgress& progress) const {
  // Everything that refuses the package is settled before a byte of it arrives.
  if (env_.config.pubkey.empty()) return Error("no update key configured");
  // Key, signature and key id are all checked before any network traffic, so a mismatched
  // signature never costs a download.
  auto key = parse_minisign_key(env_.config.pubkey);
  if (!key) return std::move(key).error();
  if (update.signature.empty()) return Error("The update has no signature");
  auto sig = parse_minisign_signature(update.signature);
  if (!sig) return std::move(sig).error();
  if (sig->key_id != key->key_id) return Error("The update was signed with another key");
  if (!is_https_url(update.url)) return Error("The update package address must be an https address: " + update.url);

  const fs::path dir = folder_of(executable);
  // Leftover files are swept before a new one is made; the number removed is ignored.
  remove_stale_update_files(executable);
  // mkostemp fills in "XXXXXX" with six characters, the shape the stale sweep looks for, and
  // creates the file exclusively.
  std::string tmpl = (dir / (update_file_prefix(executable) + "XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (not_writable(err)) return system_install_refusal(dir);
    return Error("Cannot make the update file in " + dir.string() + ": " + os_error_text(err));
  }
  (void)::flock(fd, LOCK_EX);  // a new file: nobody else holds it
  // From here on, every early return destroys `file`, which unlinks the partial download.
  DownloadedUpdate file{fs::path(tmpl), fd};

  std::optional<std::string> write_error;
  HttpRequest req;
  req.url = update.url;
  req.stall_timeout = env_.timings.download_stall_timeout;
  req.headers.emplace_back("Accept", "application/octet-stream");
  req.max_redirects = kMaxUpdateRedirects;
  req.max_body = env_.config.max_package_bytes;
  req.want_body = [](long status) { return status >= 200 && status <= 299; };
  // The length is nullopt when the server does not announce one.
  req.on_headers = [&](std::optional<std::uint64_t> length) {
    if (progress) progress(DownloadEvent{DownloadEvent::Kind::started, length, 0});
  };
  // Returning false aborts the transfer. errno is turned into text at once, before later calls can
  // overwrite it.
  req.on_body = [&](std::string_view chunk) {
    if (!write_all(fd, chunk)) {
      write_error = "Cannot write the update file: " + os_error_text(errno);
      return false;
    }
    if (progress) progress(DownloadEvent{DownloadEvent::Kind::progress, std::nullopt, chunk.size()});
    return true;
  };
  auto o = http_perform(req, env_.trust);
  if (o.kind == HttpOutcome::Kind::client) return Error(o.error);
  if (o.kind == HttpOutcome::Kind::transport) return Error("The update download failed: " + o.error);
  if (!o.response.success())
    return Error("The update download failed with status " + std::to_string(o.response.status));
  // A write failure recorded by on_body is reported only once the HTTP outcome itself has passed
  // the checks above.
  if (write_error) return Error(*write_error);
  if (o.response.body_error) return Error("The update download failed: " + *o.response.body_error);
  // Data is flushed to disk before verification and before the finished event, so the file that is
  // checked and later renamed is the one on disk.
  if (::fsync(fd) != 0) return Error("Cannot write the update file: " + os_error_text(errno));
  if (progress) progress(DownloadEvent{DownloadEvent::Kind::finished, std::nullopt, 0});

  // The signature is verified over the file on disk, read by name within the size cap; on failure
  // the file is deleted as `file` goes out of scope.
  if (auto st = verify_minisign_file(*key, *sig, file.file(), env_.config.max_package_bytes); !st) return st.error();
  // The descriptor and its lock move out together with the file.
  return file;
}

// Static, because it needs no configuration. A package from another folder is refused, which keeps
// the rename within the executable's folder.
Status Updater::install(DownloadedUpdate& package, const fs::path& executable) {
  if (package.file().empty()) return Error("No downloaded update to install");
  const fs::path dir = folder_of(executable);
  if (folder_of(package.file()) != dir) return Error("The update was not downloaded beside the program");
  // Falls back to 0755 when the executable cannot be stat'ed; otherwise all its permission bits,
  // special bits included, are copied.
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(executable.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const int fd = ::open(package.file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("Cannot open the downloaded update: " + os_error_text(errno));
  const bool ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // errno is saved before close can change it; it is read only when ok is false.
  const int err = errno;
  ::close(fd);
  if (!ok) return Error("Cannot prepare the downloaded update: " + os_error_text(err));
  // On failure the package is still owned by the caller's object, and its destructor will delete
  // it.
  if (::rename(package.file().c_str(), executable.c_str()) != 0) {
    const int e = errno;
    if (not_writable(e)) return system_install_refusal(dir);
    return Error("Cannot replace " + executable.string() + ": " + os_error_text(e));
  }
  package.release();
  sync_dir(dir);
  return ok_status();
}

Status Updater::download_and_install(const UpdateInfo& update, const fs::path& executable,
                                     const DownloadProgress& progress) const {
  // The package is a local here, so a failed install deletes it when this function returns.
  auto package = download(update, executable, progress);
  if (!package) return std::move(package).error();
  return install(*package, executable);
}

}  // namespace qm::shell
