// The updater facility as the pages call it: "plugin:updater|check", "download", "install" and
// "download_and_install". An offered update and a downloaded package are kept under numeric ids
// ("rid", "bytesRid") between calls. Download progress goes to the pages as the event
// "update_download_progress" with {"event": "Started", "data": {"contentLength": n or null}},
// {"event": "Progress", "data": {"chunkLength": n}} and {"event": "Finished"}.
// Every call blocks its thread for its requests: run it off the main thread and the runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/os_fs.h"
#include "common/result.h"
#include "shell/updater.h"

namespace qm::shell {

inline constexpr std::string_view kUpdateProgressEvent = "update_download_progress";

struct UpdaterPluginEnv {
  UpdaterEnv updater;
  std::function<Result<std::filesystem::path>()> executable = running_executable_path;
  EventEmitter emit;
};

// op is the part after "plugin:updater|".
//   "check" {}                                -> null, or {"rid", "currentVersion", "version", "date", "body",
//   "rawJson"} "download" {"rid"}                        -> the package's id (a number) "install" {"updateRid",
//   "bytesRid"}       -> null "download_and_install" {"rid"}            -> null
Result<nlohmann::json> updater_plugin_call(std::string_view op, const nlohmann::json& args,
                                           const UpdaterPluginEnv& env);

}  // namespace qm::shell
