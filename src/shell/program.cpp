#include "shell/program.h"

#include <gdk/gdk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/names.h"
#include "context/app_context.h"
#include "platform/audio_host.h"
#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "platform/env.h"
#include "platform/hotkey.h"
#include "platform/key_store.h"
#include "platform/key_synth.h"
#include "platform/linux/audio_pulse.h"
#include "platform/linux/autostart_xdg.h"
#include "platform/linux/env_linux.h"
#include "platform/linux/key_store_linux.h"
#include "platform/linux/process_linux.h"
#include "platform/linux/single_instance_gdbus.h"
#include "platform/linux/tray_linux.h"
#include "platform/linux/url_opener_gio.h"
#include "platform/linux/web_shell_gtk.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_hotkey.h"
#include "platform/linux/xtest_keys.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/url_opener.h"
#include "shell/startup.h"
#include "system/hotkey.h"
#include "system/tray.h"

namespace qm::shell {
namespace {

namespace platform = qm::platform;
namespace lb = qm::platform::linux_backend;

void install_backends() {
  platform::set_data_dirs(lb::make_data_dirs());
  platform::set_key_store(lb::make_key_store());
  platform::set_hotkeys(lb::make_x11_hotkeys());
  platform::set_key_synth(lb::make_xtest_keys());
  platform::set_audio_host(lb::make_pulse_audio_host());
  platform::set_tray(lb::make_tray());
  platform::set_url_opener(lb::make_gio_url_opener());
  platform::set_autostart(lb::make_xdg_autostart());
  platform::set_process(lb::make_process());
  // Without a display the shell refuses to start right after, with its own reason.
  if (auto clipboard = lb::make_x11_clipboard()) platform::set_clipboard(*clipboard);
}

// Threads of the engine may still be running: the process ends here, with no handler at exit.
[[noreturn]] void end_process(int status) {
  qm::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void fail(const std::string& reason) {
  qm::log::error(qm::log::kLib, "{}", reason);
  // Before start-up has opened the log file there is only the console.
  if (const auto file = qm::log::file())
    qm::log::info(qm::log::kLib,
                  "A program started from a desktop launcher may have no console: the reason is also in {}",
                  file->string());
  std::fprintf(stderr, "%s\n", reason.c_str());
  end_process(101);
}

// A later start asks the running program to show its main window and ends here, before anything
// is set up, grabbed, shown or written. Answers why a later start could not find this one (nothing
// when it can).
std::optional<qm::Error> claim_instance(const qm::context::AppContext& context,
                                        const std::shared_ptr<platform::linux_gtk::WebShellGtk>& shell) {
  platform::set_single_instance(lb::make_gdbus_single_instance());
  auto claimed = platform::single_instance()->claim(context.config.identity.identifier, [shell] {
    qm::log::info(qm::log::kLib, "Another start asked for the main window");
    (void)shell->show_window(qm::names::kMainWindow);
    (void)shell->focus_window(qm::names::kMainWindow);
  });
  if (!claimed) return claimed.error();
  if (*claimed == platform::InstanceClaim::running) {
    std::printf("%s is already running: its main window is shown\n", context.config.identity.product_name.c_str());
    end_process(0);
  }
  return std::nullopt;
}

// A hotkey that cannot be had may be held by a running instance that this start could not ask.
std::string failed_startup(const std::string& reason, const std::optional<qm::Error>& unclaimed,
                           const std::string& product) {
  std::string text = "Start-up failed: " + reason;
  if (unclaimed && platform::no_session_bus(*unclaimed) && reason.starts_with(qm::system::kRegisterFailed))
    text += " (no session bus: a running " + product + " cannot be asked to show itself)";
  return text;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The desktop's own variables: the program speaks X11 only, also under a Wayland session.
bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return env_set("WAYLAND_DISPLAY") || (type && std::string_view(type) == "wayland");
}

}  // namespace

[[noreturn]] void run_program(const ProgramHooks& hooks) {
  // The hotkey grab, the key synthesis and the clipboard speak X11: the windows do too (also
  // under a Wayland session, through its X server).
  gdk_set_allowed_backends("x11");
  const qm::context::AppContext context = qm::context::run_context_thread();
  auto shell = std::make_shared<platform::linux_gtk::WebShellGtk>();
  const std::optional<qm::Error> unclaimed = claim_instance(context, shell);
  install_backends();

  qm::shell::StartupDeps deps;
  const auto& icon = context.default_window_icon;
  deps.tray_icon.rgba.assign(icon.rgba.begin(), icon.rgba.end());
  deps.tray_icon.width = icon.width;
  deps.tray_icon.height = icon.height;
  deps.log_file_name = context.package.name + ".log";
  deps.plugins = context.config.plugins;
  deps.version = context.package.version;

  platform::ShellConfig config = context.shell_config();
  platform::WebShell* raw = shell.get();
  config.commands = [raw](const platform::CommandCall& call, platform::CommandReply reply) {
    qm::shell::dispatch_command(*raw, call, std::move(reply));
  };
  config.close_action = [](std::string_view label) { return qm::system::on_close_request(label); };
  // The shell is never destroyed (the process ends in end_process), so the hook may hold it.
  auto hook_failed = std::make_shared<bool>(false);
  config.setup = [shell, hook_failed, unclaimed, deps = std::move(deps),
                  on_started = hooks.on_started](platform::WebShell& s) {
    auto st = qm::shell::setup_app(s, shell, deps);
    *hook_failed = !st;
    if (st && unclaimed)
      qm::log::warn(qm::log::kLib, "A second start will not find this one: {}", qm::log::esc(unclaimed->text()));
    if (st && wayland_session())
      qm::log::warn(qm::log::kLib,
                    "Wayland session: the hotkey sees keys only while an X11 (XWayland) window has the focus, and "
                    "the text is pasted only into X11 windows");
    if (st && on_started) s.post([shell, on_started] { on_started(*shell); });
    return st;
  };

  auto ran = shell->run(std::move(config));
  if (!ran && !*hook_failed && wayland_session() && !env_set("DISPLAY"))
    qm::log::error(
        qm::log::kLib,
        "Wayland session without an X11 display (DISPLAY is not set): the program needs one, such as XWayland's");
  if (!ran)
    fail(*hook_failed ? failed_startup(ran.error().text(), unclaimed, context.config.identity.product_name)
                      : "Failed to run the application: " + ran.error().text());
  end_process(*ran);
}

}  // namespace qm::shell
