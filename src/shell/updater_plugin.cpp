/*
 * Serves the updater's plugin operations and keeps their results between calls in a process-wide
 * registry keyed by integer ids. check stores the announced update under a new id, and download
 * stores the package under another id from the same counter. install takes both ids, consumes the
 * package and forgets the update. Every call first builds a fresh Updater from the environment, so
 * a bad configuration refuses every operation, unknown ones included.
 */
#include "shell/updater_plugin.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::shell {

using nlohmann::json;

namespace {

// One counter serves both maps, starting at 1, so an update id and a package id never coincide.
struct Registry {
  std::mutex mu;
  std::int64_t next = 1;
  std::map<std::int64_t, UpdateInfo> updates;
  std::map<std::int64_t, std::shared_ptr<DownloadedUpdate>> packages;
};

Registry& registry() {
  static auto* r = new Registry;  // never freed: calls may run until the process ends
  return *r;
}

// Only JSON integers count: 3.0 or "3" is treated as missing.
std::optional<std::int64_t> id_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The same message covers an absent id and one not registered in this process.
Error missing(std::string_view op, const char* key) {
  return Error("plugin:updater|" + std::string(op) + ": \"" + key + "\" must name an update of this run");
}

// Returns a copy, so the caller can use it after the lock is released even if another call erases
// the entry.
std::optional<UpdateInfo> find_update(std::int64_t rid) {
  auto& r = registry();
  std::lock_guard l(r.mu);
  auto it = r.updates.find(rid);
  if (it == r.updates.end()) return std::nullopt;
  return it->second;
}

// An installed update is not offered again.
void forget_update(std::int64_t rid) {
  auto& r = registry();
  std::lock_guard l(r.mu);
  r.updates.erase(rid);
}

// Started, coalesced progress (at least 64 KiB per event) and Finished, to every page.
DownloadProgress progress_events(const EventEmitter& emit) {
  if (!emit) return {};
  // The pending count is shared by every copy of the callback. With 16 KiB chunks over 100 KiB,
  // the fourth chunk emits Progress 65536, and the remaining 36 KiB is flushed just before
  // Finished.
  auto pending = std::make_shared<std::uint64_t>(0);
  return [emit, pending](const DownloadEvent& e) {
    switch (e.kind) {
      case DownloadEvent::Kind::started:
        emit(kUpdateProgressEvent,
             json{{"event", "Started"},
                  {"data", {{"contentLength", e.content_length ? json(*e.content_length) : json(nullptr)}}}});
        break;
      case DownloadEvent::Kind::progress:
        *pending += e.chunk_length;
        if (*pending >= 64 * 1024) {
          emit(kUpdateProgressEvent, json{{"event", "Progress"}, {"data", {{"chunkLength", *pending}}}});
          *pending = 0;
        }
        break;
      case DownloadEvent::Kind::finished:
        if (*pending > 0)
          emit(kUpdateProgressEvent, json{{"event", "Progress"}, {"data", {{"chunkLength", *pending}}}});
        *pending = 0;
        emit(kUpdateProgressEvent, json{{"event", "Finished"}});
        break;
    }
  };
}

}  // namespace

Result<json> updater_plugin_call(std::string_view op, const json& args, const UpdaterPluginEnv& env) {
  // A fresh updater is built each call, so a configuration change takes effect on the next call.
  auto updater = Updater::create(env.updater);
  if (!updater) return std::move(updater).error();
  auto& r = registry();

  if (op == "check") {
    auto found = updater->check();
    if (!found) return std::move(found).error();
    if (!*found) return json(nullptr);
    const UpdateInfo& u = **found;
    json meta = {{"currentVersion", u.current_version},
                 {"version", u.version},
                 {"date", u.pub_date ? json(*u.pub_date) : json(nullptr)},
                 {"body", u.notes ? json(*u.notes) : json(nullptr)},
                 {"rawJson", u.manifest}};
    std::lock_guard l(r.mu);
    const std::int64_t rid = r.next++;
    r.updates.emplace(rid, u);
    meta["rid"] = rid;
    return meta;
  }

  if (op == "download" || op == "download_and_install") {
    const auto rid = id_arg(args, "rid");
    if (!rid) return missing(op, "rid");
    auto update = find_update(*rid);
    // The registry lives only in memory, so an id from an earlier process is reported as missing.
    if (!update) return missing(op, "rid");
    auto exe = env.executable();
    if (!exe) return std::move(exe).error();
    if (op == "download_and_install") {
      // On failure the update stays registered and can be tried again; it is forgotten only after
      // a successful install.
      if (auto st = updater->download_and_install(*update, *exe, progress_events(env.emit)); !st) return st.error();
      forget_update(*rid);
      return json(nullptr);
    }
    auto package = updater->download(*update, *exe, progress_events(env.emit));
    if (!package) return std::move(package).error();
    std::lock_guard l(r.mu);
    const std::int64_t bytes_rid = r.next++;
    // A shared pointer lets install take the package out under the lock and install it outside the
    // lock; until then the file stays on disk and locked.
    r.packages.emplace(bytes_rid, std::make_shared<DownloadedUpdate>(std::move(*package)));
    return json(bytes_rid);
  }

  if (op == "install") {
    const auto rid = id_arg(args, "updateRid");
    // The update must still be registered; an install forgets it.
    if (!rid || !find_update(*rid)) return missing(op, "updateRid");
    const auto bytes_rid = id_arg(args, "bytesRid");
    std::shared_ptr<DownloadedUpdate> package;
    if (bytes_rid) {
      std::lock_guard l(r.mu);
      if (auto it = r.packages.find(*bytes_rid); it != r.packages.end()) {
        package = it->second;
        r.packages.erase(it);  // one install per package
      }
    }
    // The package has already left the map, so if install fails it is destroyed on return and its
    // file deleted, and a fresh download is needed.
    if (!package) return missing(op, "bytesRid");
    auto exe = env.executable();
    if (!exe) return std::move(exe).error();
    if (auto st = Updater::install(*package, *exe); !st) return st.error();
    forget_update(*rid);
    return json(nullptr);
  }

  // This is reached only when the configuration was valid, because create refused a bad one before
  // the op name was examined.
  return Error("Unknown updater command: " + std::string(op));
}

}  // namespace qm::shell
