// The updater: the release manifest fetched over https, the package for this system offered when
// its version is newer than ours, downloaded beside the executable, checked against the configured
// minisign key, and installed by replacing the executable in one rename.
//
// Manifest: {"version": "1.2.3", "notes": "...", "pub_date": "...",
//            "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 .minisig>"}}}
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/http_client.h"
#include "shell/shell_env.h"

namespace qm::shell {

// A semantic version (major.minor.patch, pre-release, build) and its precedence.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // ignored by the order
  static std::optional<SemVer> parse(std::string_view text);
  std::strong_ordering operator<=>(const SemVer& o) const;
  bool operator==(const SemVer& o) const { return (*this <=> o) == 0; }
};

// "linux-" + this build's processor ("x86_64", "aarch64", ...).
std::string update_target();

// The largest package downloaded, far above any build of the program.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 256 * 1024 * 1024;
// Redirects followed to the manifest and to the package (release addresses redirect to their files).
inline constexpr int kMaxUpdateRedirects = 5;

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file; empty: none
  std::string current_version;
  std::string target = update_target();
  std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
};

// From the context's plugin section ({"updater": {"endpoints": [...], "pubkey": "..."}}).
UpdaterConfig updater_config_from(const nlohmann::json& plugins, std::string current_version);

struct UpdaterEnv {
  UpdaterConfig config;
  HttpTrust trust = HttpTrust::from_build();
  ShellTimings timings;
};

struct UpdateInfo {
  std::string version;  // as the manifest gives it
  std::string current_version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  nlohmann::json manifest;
};

struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started
  std::uint64_t chunk_length = 0;               // progress
};
using DownloadProgress = std::function<void(const DownloadEvent&)>;

// A verified package waiting beside the executable; removed unless installed. While it lives, it
// holds a lock on the file (when given its descriptor), which tells a stale file from one in use.
class DownloadedUpdate {
 public:
  DownloadedUpdate() = default;
  explicit DownloadedUpdate(std::filesystem::path file, int locked_fd = -1) : file_(std::move(file)), fd_(locked_fd) {}
  ~DownloadedUpdate();
  DownloadedUpdate(DownloadedUpdate&& o) noexcept : file_(std::move(o.file_)), fd_(o.fd_) {
    o.file_.clear();
    o.fd_ = -1;
  }
  DownloadedUpdate& operator=(DownloadedUpdate&& o) noexcept;
  DownloadedUpdate(const DownloadedUpdate&) = delete;
  DownloadedUpdate& operator=(const DownloadedUpdate&) = delete;

  const std::filesystem::path& file() const { return file_; }
  void release();

 private:
  void drop();
  std::filesystem::path file_;
  int fd_ = -1;
};

// Removes the update files that downloads beside `executable` left behind ("." + its name +
// ".update-" + six letters or digits): regular files of this user that no download holds. The
// number removed.
std::size_t remove_stale_update_files(const std::filesystem::path& executable);

class Updater {
 public:
  // Refuses a configuration without an endpoint, an endpoint that is not https, or a version of
  // ours that is not a semantic version.
  static Result<Updater> create(UpdaterEnv env);

  // The manifest read: an update when it announces a newer version than ours, none otherwise.
  Result<std::optional<UpdateInfo>> check() const;

  // Downloads the package into a new file beside `executable` (after removing stale ones) and
  // verifies its signature. Refuses before any download when no key is configured, the signature is
  // malformed or from another key, or the executable's folder is not writable; refuses a package
  // larger than `max_package_bytes`, keeping nothing of it.
  Result<DownloadedUpdate> download(const UpdateInfo& update, const std::filesystem::path& executable,
                                    const DownloadProgress& progress = {}) const;

  // Replaces `executable` with the package (same folder, synced, one rename).
  static Status install(DownloadedUpdate& package, const std::filesystem::path& executable);

  Status download_and_install(const UpdateInfo& update, const std::filesystem::path& executable,
                              const DownloadProgress& progress = {}) const;

  const UpdaterEnv& env() const { return env_; }

 private:
  explicit Updater(UpdaterEnv env) : env_(std::move(env)) {}
  UpdaterEnv env_;
};

}  // namespace qm::shell
