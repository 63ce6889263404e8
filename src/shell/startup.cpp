/*
 * Runs the application's start-up steps in a fixed order, from setup_app. Any failing step returns
 * at once; later steps do not run and earlier ones are not undone. Each register_ helper stores
 * one facility in the shell's shared state, failing if one is stored already. register_process
 * pairs restart hooks so the hotkey grab and the tray are dropped before a restart and brought
 * back when the restart fails. dispatch_command reaches the dispatcher stored in step 8.
 */
#include "shell/startup.h"

// clang-format off
#include <utility>  // before Asio: coroutine support of Boost 1.74 with g++ 12
// clang-format on

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "core/app.h"
#include "core/background_init.h"
#include "core/hotkey_binding.h"
#include "core/overlay_precreate.h"
#include "core/runtime.h"
#include "platform/autostart.h"
#include "platform/builtin_commands.h"
#include "platform/hotkey.h"
#include "platform/process.h"
#include "platform/url_opener.h"
#include "shell/dispatcher.h"
#include "shell/service_commands.h"
#include "shell/updater_plugin.h"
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

// The hotkey text the grab held when it was released for a restart.
std::optional<std::string>& released_hotkey() {
  // Allocated once and never freed, so it survives static destruction; release and restore share
  // it.
  static auto* text = new std::optional<std::string>;
  return *text;
}

void release_hotkey_grab() {
  auto* cell = system::hotkey_manager_cell();
  if (!cell) return;
  std::lock_guard lock(cell->mu);
  if (!cell->manager) return;
  // The text is kept before drop() so the restore hook can grab the same hotkey again; with no
  // manager nothing is kept, and the restore hook then does nothing.
  released_hotkey() = cell->manager->hotkey_text();
  cell->manager->drop();
}

void restore_hotkey_grab() {
  auto* cell = system::hotkey_manager_cell();
  // Nothing is restored unless a release recorded a text.
  if (!cell || !released_hotkey()) return;
  std::lock_guard lock(cell->mu);
  auto registry = platform::hotkeys()->create_registry();
  // On this failure the recorded text is kept; after a set_hotkey failure below it is cleared all
  // the same.
  if (!registry) {
    log::error(log::kLib, "{}", system::startup_hotkey_error(registry.error()).text());
    return;
  }
  // A fresh registry and manager replace whatever the cell held.
  cell->manager = std::make_unique<system::HotkeyManager>(std::move(*registry));
  if (auto st = cell->manager->set_hotkey(*released_hotkey()); !st)
    log::error(log::kLib, "{}", system::startup_hotkey_error(st.error()).text());
  released_hotkey().reset();
}

}  // namespace

Status register_log(std::string_view file_name) {
  const auto folder = store::logs_dir();
  // The log is set up before the folder is checked, and the error_code overload keeps the check
  // from throwing.
  log::init(folder, file_name);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return Error("Failed to set up the log folder " + folder.string());
  return {};
}

Status register_autostart(platform::WebShell& shell) {
  auto login = platform::autostart();
  if (!shell.shared_state().manage<platform::Autostart>(login)) return Error("Start at login is registered already");
  return {};
}

Status register_updater(platform::WebShell& shell, UpdaterCall updater) {
  auto facility = std::make_shared<platform::UpdaterFacility>();
  // An empty updater still registers a facility, one with no call set.
  if (updater) {
    facility->call = [updater = std::move(updater)](std::string_view op, const json& args, CommandReply reply) {
      // Its requests block: never on the main thread.
      std::thread([updater, op = std::string(op), args, reply = std::move(reply)] {
        auto r = updater(op, args);
        // Each call runs on its own detached thread, and the reply is sent from that thread; an
        // error is passed on by its text only.
        if (!r) return reply(Error(r.error().text()));
        reply(std::move(*r));
      }).detach();
    };
  }
  if (!shell.shared_state().manage<platform::UpdaterFacility>(facility))
    return Error("The updater is registered already");
  return {};
}

Status register_process(platform::WebShell& shell, platform::TrayImage tray_icon) {
  auto process = platform::process();
  process->on_restart([] { log::info(log::kLib, "Restarting..."); },
                      [] { log::error(log::kLib, "Restart failed: the program runs on"); });
  process->on_restart(release_hotkey_grab, restore_hotkey_grab);
  platform::WebShell* s = &shell;
  // The raw shell pointer and a copy of the icon go into the restore hook, which recreates the
  // tray if a restart fails.
  process->on_restart(system::drop_tray, [s, icon = std::move(tray_icon)] {
    if (auto st = system::create_tray(*s, icon); !st) log::error(log::kTray, "{}", st.error().text());
  });
  process->on_restart([] { log::flush(); });
  if (!shell.shared_state().manage<platform::Process>(process))
    return Error("The process facility is registered already");
  return {};
}

void dispatch_command(platform::WebShell& shell, const CommandCall& call, CommandReply reply) {
  auto dispatcher = shell.shared_state().get<CommandDispatcher>();
  // Before step 8 stores the dispatcher, every command answers "Unknown command", as does any name
  // the dispatcher declines.
  if (!dispatcher || !dispatcher->dispatch_command(call, reply)) reply(Error("Unknown command " + call.name));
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
  // The error is rewritten by startup_hotkey_error; failed_startup in program.cpp looks for the
  // kRegisterFailed prefix in the reason it receives.
  if (auto st = system::init_hotkey_manager(settings.hotkey, app_handle, core::hotkey_action(shared, app_handle)); !st)
    return system::startup_hotkey_error(st.error());

  // 6. the notification-area icon
  if (auto st = system::create_tray(shell, deps.tray_icon); !st) return st;

  // 7. the updater, the process facility
  UpdaterEnv updater_env;
  // Built even without the updater plugin, because the check_for_updates service command takes it.
  updater_env.config = updater_config_from(deps.plugins, deps.version);
  UpdaterCall updater;
  if (deps.with_updater) {
    UpdaterPluginEnv plugin_env;
    plugin_env.updater = updater_env;
    // Stale files are removed only when the plugin is on and the executable's path is known.
    if (auto exe = plugin_env.executable()) remove_stale_update_files(*exe);  // left by an interrupted download
    plugin_env.emit = [app_handle](std::string_view event, const json& payload) {
      (void)app_handle->emit_all(event, payload);
    };
    updater = [plugin_env](std::string_view op, const json& args) { return updater_plugin_call(op, args, plugin_env); };
  }
  if (auto st = register_updater(shell, std::move(updater)); !st) return st;
  if (auto st = register_process(shell, deps.tray_icon); !st) return st;

  // 8. the object for the commands, and the dispatcher that hands it to them
  (void)shell.shared_state().manage<core::SharedApp>(shared);
  AccountEnv account;
  account.emit = [app_handle](std::string_view event, const json& payload) {
    (void)app_handle->emit_all(event, payload);
  };
  account.open_url = [](std::string_view url) { return platform::url_opener()->open(url); };
  DispatcherDeps commands;
  commands.state = shared;
  commands.app = app_handle;
  commands.runtime = core::runtime().executor();
  commands.post_to_main = [handle](std::function<void()> work) { handle->post(std::move(work)); };
  // account and updater_env are moved here, so neither is used again below.
  commands.service = make_service_commands(std::move(account), std::move(updater_env));
  (void)shell.shared_state().manage<CommandDispatcher>(CommandDispatcher::create(std::move(commands)));

  // 9. the background start-up
  {
    // Held because the dispatcher stored above already lets commands reach the shared app.
    std::lock_guard lock(shared->mu);
    core::start_background_init_thread(shared->app->engine(), app_handle, settings.audio_device);
  }

  // 10. the hidden overlay window
  if (auto st = core::precreate_recording_window(shell); !st)
    return Error("Failed to pre-create recording window: " + st.error().text());

  // 11.
  log::info(log::kLib, "App setup complete");
  return {};
}

}  // namespace qm::shell
