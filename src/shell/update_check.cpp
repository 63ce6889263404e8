/*
 * Builds an updater from the environment, asks it once whether a newer release is announced, and
 * turns the outcome into a JSON string for the caller. Each failure is logged in escaped form and
 * returned with a prefix naming the step that failed.
 */
#include "shell/update_check.h"

#include "common/log.h"

namespace qm::shell {

Result<nlohmann::json> check_for_updates(const UpdaterEnv& env) {
  log::info(log::kLib, "Checking for updates...");
  auto updater = Updater::create(env);
  if (!updater) {
    const std::string text = "Failed to create updater: " + updater.error().text();
    log::error(log::kLib, "{}", log::esc(text));
    return Error(text);
  }
  auto found = updater->check();
  if (!found) {
    const std::string text = "Update check failed: " + found.error().text();
    log::error(log::kLib, "{}", log::esc(text));
    return Error(text);
  }
  if (!*found) {
    log::info(log::kLib, "Already up to date");
    return nlohmann::json("Already up to date");
  }
  const std::string text = "Update available: " + (*found)->version;
  log::info(log::kLib, "{}", log::esc(text));
  return nlohmann::json(text);
}

}  // namespace qm::shell
