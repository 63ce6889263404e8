/*
 * Builds the application context, which holds the identity, the main window, the content policy,
 * the updater settings, the embedded assets and the window icon. The shell configuration is
 * derived from that context. The context can be built on a separate thread with a chosen stack
 * size, where an exception becomes an Error. run_context_thread turns that Error into an immediate
 * exit.
 */
#include "context/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "build_config.h"
#include "common/names.h"
#include "context/asset_server.h"
#include "context/permissions.h"

namespace qm::context {

AppContext build_generated_context() {
  AppContext ctx;
  auto& cfg = ctx.config;
  cfg.identity = {"Quillmoran", qm::build::kVersion, "dev.quillmoran.app"};

  platform::WindowOptions main;
  main.label = names::kMainWindow;
  main.page = "index.html";
  main.title = "Quillmoran";
  main.width = 880;
  main.height = 640;
  main.min_width = 880;
  main.min_height = 640;
  main.center = true;
  main.decorations = false;
  main.visible = true;
  main.drag_drop = true;
  main.browser_args = {"--disable-lcd-text"};
  cfg.windows.push_back(std::move(main));

  // Only sources that serve something: no asset protocol is registered, so none is named.
  cfg.security.csp = "default-src 'self' qm:; style-src 'self' 'unsafe-inline' qm:; img-src 'self' data: qm: https:";
  cfg.plugins = {{"updater",
                  {{"active", true},
                   {"dialog", false},
                   {"endpoints", nlohmann::json::array({qm::build::kUpdateEndpoint})},
                   {"pubkey", qm::build::kUpdatePubkey}}}};

  ctx.assets = &embedded_assets();
  ctx.package = {"Quillmoran", qm::build::kVersion, "Quillmoran Team", "Quillmoran - AI Dictation IME", "quillmoran"};
  ctx.default_window_icon = {256, 256, default_window_icon_rgba()};
  return ctx;
}

std::shared_ptr<const platform::AssetSource> AppContext::asset_source() const {
  // Each call makes a new AssetServer from the embedded assets and the CSP text.
  return std::make_shared<AssetServer>(*assets, config.security.csp);
}

platform::PermissionCheck AppContext::permission_check() const {
  // The lambda captures nothing, so the check does not depend on how long this context lives.
  return [](std::string_view key, std::string_view window, bool local) { return check_command(key, window, local); };
}

platform::ShellConfig AppContext::shell_config() const {
  platform::ShellConfig c;
  c.assets = asset_source();
  c.permissions = permission_check();
  c.windows = config.windows;
  c.app_name = package.name;
  c.app_version = package.version;
  c.app_identifier = config.identity.identifier;
  c.icon_rgba = default_window_icon.rgba;
  c.icon_width = default_window_icon.width;
  c.icon_height = default_window_icon.height;
  return c;
}

namespace {

struct ThreadJob {
  // Points to the caller's function, which stays valid because the caller joins the thread before
  // it returns.
  const std::function<AppContext()>* body;
  std::optional<AppContext> result;
  std::string failure;
};

void* context_creation_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // An exception that left the thread function would end the process, so its text is stored for
  // the caller instead.
  try {
    job->result = (*job->body)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<AppContext> build_context_on_thread(const std::function<AppContext()>& body) {
  ThreadJob job{&body, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // If the stack size is refused, rc carries that error and no thread is started.
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &context_creation_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // "gen-app-context" has 15 characters, which fits Linux's 16-byte thread-name limit with the
  // terminator.
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  // An empty result means the body threw. The outer message is the one a caller shows, and the
  // exception text is kept as its cause.
  if (!job.result) return Error("the generated application context panicked during its creation", Error(job.failure));
  return std::move(*job.result);
}

AppContext run_context_thread(const std::function<AppContext()>& body) {
  auto r = build_context_on_thread(body);
  if (!r) {
    // Only the outer message is printed. _Exit then ends the process with status 101 without
    // running exit handlers or static destructors.
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(r).value();
}

}  // namespace qm::context
