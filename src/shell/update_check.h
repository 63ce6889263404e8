// "check_for_updates": asks the updater whether a newer release is published; downloads nothing.
#pragma once

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/updater.h"

namespace qm::shell {

// "Already up to date" or "Update available: " + the version; fails with "Failed to create
// updater: " or "Update check failed: " + the updater's text. Logs the start and the outcome.
// Blocks its thread for the manifest's request: run it off the runtime's workers.
Result<nlohmann::json> check_for_updates(const UpdaterEnv& env);

}  // namespace qm::shell
