// Updates itself twice in one run through the pages' calls, the program's file found as the
// program finds it, and reports each install on standard output.
//   update_twice_helper ENDPOINT PUBKEY CA_FILE
#include <cstdio>
#include <string>

#include "shell/updater_plugin.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  qm::shell::UpdaterPluginEnv env;
  env.updater.config.endpoints = {argv[1]};
  env.updater.config.pubkey = argv[2];
  env.updater.config.current_version = "0.2.9";
  env.updater.trust = {};
  env.updater.trust.extra_ca_file = argv[3];
  env.emit = [](std::string_view, const nlohmann::json&) {};
  for (int round = 1; round <= 2; ++round) {
    auto meta = qm::shell::updater_plugin_call("check", nlohmann::json::object(), env);
    if (!meta || !meta->is_object()) {
      say("check failed: " + (meta ? meta->dump() : meta.error().text()));
      return 1;
    }
    auto done = qm::shell::updater_plugin_call("download_and_install", {{"rid", (*meta)["rid"]}}, env);
    if (!done) {
      say("install failed: " + done.error().text());
      return 1;
    }
    auto exe = env.executable();
    say("installed " + (exe ? exe->string() : exe.error().text()));
  }
  return 0;
}
