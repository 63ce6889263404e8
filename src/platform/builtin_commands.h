// The "plugin:" commands that every shell serves itself, as one table of {name, handler} rows.
// A row reaches the calling window and the shell through the two interfaces below, which each
// shell backend implements; a row served by a facility that the program registers finds it in the
// shell's shared state, e.g.
//   {"plugin:autostart|enable", [](const BuiltinCall& c, CommandReply reply) {
//      auto login = c.host.shell().shared_state().get<StartAtLogin>();
//      ...  // answer now, or later from any thread
//    }},
// Calls reach a row only after the permission check, on the main thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/web_shell.h"

namespace qm::platform {

// The updater as its rows reach it in the shared state: one call per "plugin:updater|<op>", answered
// once from any thread (its requests block: the facility runs them off the main thread).
struct UpdaterFacility {
  std::function<void(std::string_view op, const nlohmann::json& args, CommandReply reply)> call;
};
// The rows of "plugin:autostart|*" find the program's Autostart (platform/autostart.h) there, and
// "plugin:process|restart" its Process (platform/process.h); a facility not registered is a refusal.

struct PixelSize {
  int width = 0;
  int height = 0;
};

// The window that called, as the built-in commands see it.
class BuiltinWindow {
 public:
  virtual ~BuiltinWindow() = default;
  virtual const WindowOptions& options() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual Status start_dragging() = 0;
  virtual std::string title() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual int scale_factor() const = 0;
  virtual PixelSize physical_size() const = 0;  // the logical size times the scale factor
};

// The shell that serves the call.
class BuiltinHost {
 public:
  virtual ~BuiltinHost() = default;
  virtual WebShell& shell() = 0;
  virtual const ShellConfig& shell_config() const = 0;
  // The web engine's version, "major.minor.micro".
  virtual std::string engine_version() const = 0;
  // A new id for each event subscription of a page.
  virtual int next_listener_id() = 0;
};

struct BuiltinCall {
  const CommandCall& call;
  BuiltinHost& host;
  BuiltinWindow& window;  // valid while the handler runs; an answer given later must not touch it
};

// Answers the call exactly once, now or later (the reply may be called from any thread).
using BuiltinHandler = void (*)(const BuiltinCall& call, CommandReply reply);

struct BuiltinCommand {
  std::string_view name;  // the full key, "plugin:window|hide"
  BuiltinHandler handler;
};

// The rows, sorted by name.
std::span<const BuiltinCommand> builtin_commands();

// Serves a "plugin:" call with its row: "window not found" without a calling window, "<name> is not
// supported by this shell" without a row.
void run_builtin(BuiltinHost& host, BuiltinWindow* window, const CommandCall& call, CommandReply reply);

}  // namespace qm::platform
