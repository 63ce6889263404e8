#include "shell/startup.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "core/app.h"
#include "core/background_init.h"
#include "core/hotkey_binding.h"
#include "core/overlay_precreate.h"
#include "platform/autostart.h"
#include "platform/hotkey.h"
#include "platform/process.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/settings.h"
#include "system/hotkey.h"
#include "system/input.h"
#include "system/tray.h"

namespace qm::shell {
namespace {

using nlohmann::json;
using platform::CommandCall;
using platform::CommandReply;

platform::CommandResult answer(const Status& st) {
  if (!st) return Error(st.error().text());
  return json(nullptr);
}

// The hotkey text the grab held when it was released for a restart.
std::optional<std::string>& released_hotkey() {
  static auto* text = new std::optional<std::string>;
  return *text;
}

void release_hotkey_grab() {
  auto* cell = system::hotkey_manager_cell();
  if (!cell) return;
  std::lock_guard lock(cell->mu);
  if (!cell->manager) return;
  released_hotkey() = cell->manager->hotkey_text();
  cell->manager->drop();
}

void restore_hotkey_grab() {
  auto* cell = system::hotkey_manager_cell();
  if (!cell || !released_hotkey()) return;
  std::lock_guard lock(cell->mu);
  auto registry = platform::hotkeys()->create_registry();
  if (!registry) {
    log::error(log::kLib, "Failed to register hotkey: {}", registry.error().text());
    return;
  }
  cell->manager = std::make_unique<system::HotkeyManager>(std::move(*registry));
  if (auto st = cell->manager->set_hotkey(*released_hotkey()); !st)
    log::error(log::kLib, "Failed to register hotkey: {}", st.error().text());
  released_hotkey().reset();
}

}  // namespace

Status register_log(std::string_view file_name) {
  const auto folder = store::logs_dir();
  log::init(folder, file_name);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return Error("Failed to set up the log folder " + folder.string());
  return {};
}

Status register_autostart(platform::WebShell& shell) {
  shell.register_plugin_command("plugin:autostart|enable", [](const CommandCall&, CommandReply reply) {
    reply(answer(platform::autostart()->enable()));
  });
  shell.register_plugin_command("plugin:autostart|disable", [](const CommandCall&, CommandReply reply) {
    reply(answer(platform::autostart()->disable()));
  });
  shell.register_plugin_command("plugin:autostart|is_enabled", [](const CommandCall&, CommandReply reply) {
    auto on = platform::autostart()->is_enabled();
    if (!on) return reply(Error(on.error().text()));
    reply(json(*on));
  });
  return {};
}

Status register_updater(platform::WebShell& shell, UpdaterCall updater) {
  auto call = std::make_shared<const UpdaterCall>(std::move(updater));
  for (const char* op : kUpdaterOps) {
    shell.register_plugin_command(std::string("plugin:updater|") + op,
                                  [call, op = std::string(op)](const CommandCall& c, CommandReply reply) {
                                    if (!*call) return reply(Error("The updater is not available"));
                                    // Its requests block: never on the main thread.
                                    std::thread([call, op, args = c.args, reply = std::move(reply)] {
                                      auto r = (*call)(op, args);
                                      if (!r) return reply(Error(r.error().text()));
                                      reply(std::move(*r));
                                    }).detach();
                                  });
  }
  return {};
}

Status register_process(platform::WebShell& shell, platform::TrayImage tray_icon) {
  auto process = platform::process();
  process->on_restart(release_hotkey_grab, restore_hotkey_grab);
  platform::WebShell* s = &shell;
  process->on_restart(system::drop_tray, [s, icon = std::move(tray_icon)] {
    if (auto st = system::create_tray(*s, icon); !st) log::error(log::kTray, "{}", st.error().text());
  });
  process->on_restart([] { log::flush(); });
  shell.register_plugin_command("plugin:process|restart", [](const CommandCall&, CommandReply reply) {
    log::info(log::kLib, "Restarting...");
    Status st = platform::process()->restart();  // returns only when the restart did not happen
    if (st) st = Error("The program could not be restarted");
    log::error(log::kLib, "Restart failed: {}", st.error().text());
    reply(Error(st.error().text()));
  });
  return {};
}

void dispatch_command(const CommandCall& call, CommandReply reply) {
  reply(Error("Unknown command " + call.name));
}

Status setup_app(platform::WebShell& shell, std::shared_ptr<platform::WebShell> handle, const StartupDeps& deps) {
  // 1. the log, start at login
  if (auto st = register_log(deps.log_file_name); !st) return st;
  if (auto st = register_autostart(shell); !st) return st;
  log::info(log::kLib, "Quillmoran starting...");

  // 2. the settings: any failure gives the defaults, silently
  const store::AppSettings settings = store::load_settings(store::settings_path()).value_or(store::AppSettings{});
  log::info(log::kLib, "Settings loaded: hotkey={}", log::esc(settings.hotkey));

  // 3. the history, by its retention
  store::prune_history(store::history_path(), store::retention_seconds(settings.history_retention));

  // 4. the application object
  auto made = core::QuillmoranApp::create(system::input_text);
  if (!made) return Error("Failed to create app: " + made.error().text());
  auto shared = std::make_shared<core::SharedApp>();
  shared->app = std::move(*made);

  // 5. the hotkey and its listener
  std::shared_ptr<platform::AppHandle> app_handle = handle;
  if (auto st = system::init_hotkey_manager(settings.hotkey, app_handle, core::hotkey_action(shared, app_handle)); !st)
    return Error("Failed to register hotkey: " + st.error().text());

  // 6. the notification-area icon
  if (auto st = system::create_tray(shell, deps.tray_icon); !st) return st;

  // 7. the updater, the process facility
  if (auto st = register_updater(shell, deps.updater); !st) return st;
  if (auto st = register_process(shell, deps.tray_icon); !st) return st;

  // 8. the object for the commands
  (void)shell.manage<core::SharedApp>(shared);

  // 9. the background start-up
  {
    std::lock_guard lock(shared->mu);
    core::start_background_init_thread(core::background_init_args(*shared->app, app_handle, settings.audio_device));
  }

  // 10. the hidden overlay window
  if (auto st = core::precreate_recording_window(shell); !st)
    return Error("Failed to pre-create recording window: " + st.error().text());

  // 11.
  log::info(log::kLib, "App setup complete");
  return {};
}

}  // namespace qm::shell
