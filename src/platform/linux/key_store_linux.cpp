/*
 * Keeps the token key in the Secret Service, stored as lowercase hex under a schema with one
 * "purpose" attribute, and falls back to a key file under the config folder when the service
 * fails. get_or_create_key caches the first key found or made; find_keys returns both candidates,
 * the keyring's and the file's, so values sealed with either can still be opened. Each Secret
 * Service call runs under a Deadline that cancels it after the configured timeout. One mutex
 * serializes both public calls, which share the remembered keyring answer.
 */
#include "platform/linux/key_store_linux.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/os_fs.h"
#include "platform/linux/env_linux.h"

namespace fs = std::filesystem;

namespace qm::platform::linux_backend {
namespace {

// Built once, on first use, as a function-local static; the zeroed attribute entries after the
// first end the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = kSecretSchemaName;
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0].name = "purpose";
    x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return x;
  }();
  return &s;
}

std::string to_hex(const TokenKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : key) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Accepts exactly 64 lowercase hex digits; uppercase, whitespace or a trailing newline make it
// fail. Example: "0f" gives v = 0, then (0<<4)|15 = 0x0f.
std::optional<TokenKey> from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  TokenKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    for (char c : text.substr(i * 2, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else
        return std::nullopt;
    }
    key[i] = static_cast<unsigned char>(v);
  }
  return key;
}

Result<TokenKey> random_key() {
  TokenKey key{};
  std::size_t got = 0;
  while (got < key.size()) {
    // getrandom may return fewer bytes than asked, so filling resumes at got; EINTR retries.
    ssize_t r = ::getrandom(key.data() + got, key.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error("No random source: " + os_error_text(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return key;
}

// Cancels a GCancellable when the time is up, so that no Secret Service call can hang.
class Deadline {
 public:
  // The watcher waits up to timeout for done_; if the wait runs out first it cancels, and the
  // pending sync call then fails with a cancellation error.
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, timeout] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The thread is joined before the unref, so it never touches a freed cancellable.
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

enum class Lookup { Found, NotFound, Failed };

// What the Secret Service said about the key.
struct KeyringAnswer {
  Lookup state = Lookup::NotFound;
  TokenKey key{};
  std::string why;  // Failed: what went wrong
};

class LinuxKeyStore final : public KeyStore {
 public:
  explicit LinuxKeyStore(KeyStoreOptions o) : opt_(std::move(o)) {}

  // Once a key is cached, later calls touch neither the keyring nor the file; a failure is not
  // cached, so the next call tries again.
  Result<TokenKey> get_or_create_key() override {
    std::lock_guard lock(mu_);
    if (cached_) return *cached_;
    auto key = find_or_make();
    if (key) cached_ = *key;
    return key;
  }

  KeyLookup find_keys() override {
    std::lock_guard lock(mu_);
    KeyLookup out;
    const KeyringAnswer& kr = keyring();
    if (kr.state == Lookup::Found)
      out.keys.push_back(kr.key);
    else if (kr.state == Lookup::Failed)
      out.unavailable = "Secret Service: " + kr.why;
    // A key file is tried too: values sealed while the Secret Service was away need it.
    auto file = read_key_file(key_file());
    if (!file) {
      if (!out.unavailable) out.unavailable = file.error().text();
    } else if (*file && (out.keys.empty() || out.keys.front() != **file)) {
      out.keys.push_back(**file);
    }
    return out;
  }

 private:
  fs::path key_file() const {
    // Example: base /home/u/.config gives /home/u/.config/dev.quillmoran.app/token.key; with no
    // base the current directory is used.
    auto base = opt_.config_base ? opt_.config_base : make_data_dirs()->config_base();
    return (base ? *base : fs::path(".")) / "dev.quillmoran.app" / "token.key";
  }

  // Asked once per instance, until there is a key: a Secret Service that did not answer is not
  // waited for again, a key that is not there yet may be stored later.
  const KeyringAnswer& keyring() {
    // store() also sets this to Found after a successful write.
    if (!keyring_ || keyring_->state == Lookup::NotFound) keyring_ = lookup();
    return *keyring_;
  }

  KeyringAnswer lookup() {
    KeyringAnswer out;
    Deadline deadline(opt_.timeout);
    GError* err = nullptr;
    // The trailing nullptr ends the attribute name/value pairs.
    gchar* text = secret_password_lookup_sync(schema(), deadline.get(), &err, "purpose", opt_.purpose.c_str(), nullptr);
    if (err) {
      out.state = Lookup::Failed;
      out.why = take_error(err);
      return out;
    }
    // No error and no secret means absent or locked, told apart by the search below.
    if (!text) return locked_or_absent(deadline.get());
    auto parsed = from_hex(text);
    secret_password_free(text);
    if (!parsed) {
      out.state = Lookup::Failed;
      // Failed rather than NotFound, so find_or_make never stores a new key over the damaged item
      // and uses the file instead.
      out.why = "the stored key is malformed";
      return out;
    }
    out.state = Lookup::Found;
    out.key = *parsed;
    return out;
  }

  // A locked keyring gives no secret and no error either: look for the item without unlocking.
  KeyringAnswer locked_or_absent(GCancellable* cancellable) {
    KeyringAnswer out;
    GError* err = nullptr;
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, cancellable, &err, "purpose",
                                               opt_.purpose.c_str(), nullptr);
    if (err) {
      out.state = Lookup::Failed;
      out.why = take_error(err);
    } else if (items) {
      out.state = Lookup::Failed;
      out.why = "the keyring that holds the key is locked";
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  bool store(const TokenKey& key, std::string& why) {
    Deadline deadline(opt_.timeout);
    GError* err = nullptr;
    std::string hex = to_hex(key);
    gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Quillmoran sign-in token key", hex.c_str(),
                                   deadline.get(), &err, "purpose", opt_.purpose.c_str(), nullptr);
    // The hex copy is overwritten before it is freed.
    std::fill(hex.begin(), hex.end(), '\0');
    if (!ok) {
      why = take_error(err);
      return false;
    }
    keyring_ = KeyringAnswer{Lookup::Found, key, {}};
    return true;
  }

  // Found returns at once. NotFound moves a file key into the keyring or stores a fresh random
  // key. A Failed answer, or a store that fails, ends in file_key with a warning.
  Result<TokenKey> find_or_make() {
    const KeyringAnswer kr = keyring();
    if (kr.state == Lookup::Found) return kr.key;
    std::string why = kr.why;
    const fs::path file = key_file();
    if (kr.state == Lookup::NotFound) {
      // A key that had to live in the file earlier moves into the Secret Service.
      auto existing = read_key_file(file);
      if (existing && *existing) {
        // The file is removed only once the keyring holds its key; the same key is returned either
        // way.
        if (store(**existing, why)) ::unlink(file.c_str());
        return **existing;
      }
      auto fresh = random_key();
      if (!fresh) return fresh;
      if (store(*fresh, why)) return fresh;
    }
    log::warn(log::kPlatform, "Secret Service unavailable ({}); the token key is kept in {}", log::esc(why),
              log::esc(file.string()));
    return file_key(file);
  }

  // nullopt inside: no file.
  static Result<std::optional<TokenKey>> read_key_file(const fs::path& file) {
    // O_NOFOLLOW makes a symlinked key file an error instead of following it.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<TokenKey>{};
      return Error("Cannot read the token key file: " + os_error_text(errno));
    }
    // One read of up to 128 bytes; anything but exactly 64 hex digits is reported as damaged.
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return Error("Cannot read the token key file: " + os_error_text(errno));
    auto key = from_hex(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!key) return Error("The token key file is damaged");
    return std::optional<TokenKey>(*key);
  }

  static Result<TokenKey> file_key(const fs::path& file) {
    auto existing = read_key_file(file);
    if (!existing) return Error(existing.error().text());
    if (*existing) return **existing;
    if (auto failed = create_dirs(file.parent_path()))
      return Error("Cannot create " + failed->path.string() + ": " + os_error_text(failed->err));
    auto key = random_key();
    if (!key) return key;
    // Written beside, then linked into place: two processes agree on the first key written.
    fs::path tmp = file;
    // The pid suffix keeps processes' temp files apart; a leftover with the same name is removed
    // first so O_EXCL can succeed.
    tmp += ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error("Cannot create the token key file: " + os_error_text(errno));
    const std::string hex = to_hex(*key);
    bool ok = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(tmp.c_str());
      return Error("Cannot write the token key file: " + os_error_text(err));
    }
    // Unlike rename, link fails with EEXIST when another process placed its file first; then that
    // file's key is read and returned, and the one made here is dropped.
    int rc = ::link(tmp.c_str(), file.c_str());
    err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
      if (err != EEXIST) return Error("Cannot create the token key file: " + os_error_text(err));
      auto other = read_key_file(file);
      if (!other) return Error(other.error().text());
      if (!*other) return Error("The token key file vanished");
      return **other;
    }
    // The directory is synced so the new name persists; failure to open or sync it is ignored.
    int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return key;
  }

  KeyStoreOptions opt_;
  std::mutex mu_;
  std::optional<TokenKey> cached_;
  std::optional<KeyringAnswer> keyring_;
};

}  // namespace

std::shared_ptr<KeyStore> make_key_store(KeyStoreOptions options) {
  return std::make_shared<LinuxKeyStore>(std::move(options));
}

}  // namespace qm::platform::linux_backend
