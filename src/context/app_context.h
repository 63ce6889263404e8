// The fixed, build-time description of the application that the shell runs with.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "context/asset_map.h"
#include "platform/web_shell.h"

namespace qm::context {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// The pages' content security policy. The pages get no prototype-freezing script and no isolation
// layer: they talk to the command bridge directly.
struct SecurityConfig {
  std::string csp;
};

struct AppConfig {
  Identity identity;
  std::vector<platform::WindowOptions> windows;  // exactly "main"
  SecurityConfig security;
  nlohmann::json plugins;  // {"updater": {...}}
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string module_name;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, read-only data
};

struct AppContext {
  AppConfig config;
  const EmbeddedAssetMap* assets = nullptr;
  Icon default_window_icon;
  PackageInfo package;

  // The asset interface the shell serves pages through, under the configured policy.
  std::shared_ptr<const platform::AssetSource> asset_source() const;
  // The permission check of "plugin:" calls.
  platform::PermissionCheck permission_check() const;
  // What the shell runs with: the declared windows, the pages, the grants, the identity and the icon;
  // the caller adds the command handler and the start-up hook.
  platform::ShellConfig shell_config() const;
};

// Only allocates and fills in constants.
AppContext build_generated_context();

// Builds the context on a thread with an 8 MiB stack. Errors: "unable to create thread with 8MiB stack: "
// + the system's error, or the body's failure.
Result<AppContext> build_context_on_thread(const std::function<AppContext()>& body = build_generated_context);

// Start-up's form: on any failure one line goes to standard error and the process exits with 101.
AppContext run_context_thread(const std::function<AppContext()>& body = build_generated_context);

// The default window icon, 256 x 256 RGBA, generated at build time.
std::span<const std::uint8_t> default_window_icon_rgba();

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace qm::context
