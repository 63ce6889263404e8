// Platform seam: the web-view application shell. Windows are addressed by label; their pages are
// served from an asset source under the shell's own URI scheme; pages reach native code through a
// command bridge and receive every event the program sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/app_handle.h"
#include "platform/shared_state.h"

namespace qm::platform {

struct WindowPosition {
  int x = 0;
  int y = 0;
};

// Options of one web-view window; sizes and positions in logical pixels.
struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // asset path, served as "<scheme>://app/<page>"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<WindowPosition> position;  // ignored when center is set
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;  // window and web view background fully transparent
  bool shadow = true;
  bool visible = true;
  bool focus = true;         // take the focus when first shown
  bool accept_focus = true;  // false: the window never takes the keyboard focus
  bool drag_drop = true;
  std::vector<std::string> browser_args;
};

// One answered page request.
struct AssetResponse {
  std::string body;
  std::string content_type;
  std::string csp;  // Content-Security-Policy header value; empty for none
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // Answers a request path ("/", "/index.html", "/assets/x.js"); nothing when no page can be served.
  virtual std::optional<AssetResponse> serve(std::string_view path) const = 0;
};

// One call from a page.
struct CommandCall {
  std::string window;   // label of the calling window
  std::string name;     // "greet" or "plugin:window|hide"
  nlohmann::json args;  // object (empty object when the page sent none)
  bool local = true;    // the calling page is one the program serves
};

using CommandResult = Result<nlohmann::json>;
// Answers a call exactly once, from any thread.
using CommandReply = std::function<void(CommandResult)>;
// The program's command handler; runs on the main thread, may answer later.
using CommandHandler = std::function<void(const CommandCall&, CommandReply)>;
// Check of a "plugin:" call: success lets it through.
using PermissionCheck = std::function<Status(std::string_view key, std::string_view window, bool local)>;

class WebShell;
using SetupHook = std::function<Status(WebShell&)>;

// What a close request of the window system (its close button, Alt+F4) does to a window.
enum class CloseAction { hide, minimize };

struct ShellConfig {
  std::shared_ptr<const AssetSource> assets;
  std::vector<WindowOptions> windows;  // created before the setup hook runs
  CommandHandler commands;             // every call whose name does not begin with "plugin:"
  PermissionCheck permissions;         // every "plugin:" call; absent = all refused
  SetupHook setup;
  // Asked on the main thread at each close request; absent: the window is hidden.
  std::function<CloseAction(std::string_view label)> close_action;
  std::string app_name;
  std::string app_version;
  std::string app_identifier;  // also names the web view's data folders; empty = nothing kept on disk
  // The default window icon: 8-bit RGBA rows, top to bottom (empty for none).
  std::span<const std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};

// How every shell answers a page's command: a name holding a NUL is refused ("Invalid command
// message"); a name without "plugin:" goes to config.commands; a
// "plugin:" name must pass config.permissions, then goes to the handler registered for it
// (plugin_handler gives an empty one when none is) or else to the shell's built-in commands.
void route_command(const ShellConfig& config, const CommandCall& call, CommandReply reply,
                   const std::function<CommandHandler(const std::string& name)>& plugin_handler,
                   const CommandHandler& builtin);

// The shell. Window operations, events and posting may be called from any thread: off the main
// thread they are posted to it and return at once (an unknown label is still reported). create_window,
// primary_monitor and run belong to the main thread.
class WebShell : public AppHandle {
 public:
  ~WebShell() override = default;

  // Runs the shell until quit(): creates the declared windows, calls the setup hook (an error ends
  // the run with that error), then serves the event loop. Returns the exit code.
  virtual Result<int> run(ShellConfig config) = 0;
  virtual void quit(int code) = 0;

  virtual Status create_window(const WindowOptions& options) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual std::optional<MonitorSize> primary_monitor() = 0;

  // A handler for one "plugin:" command in place of the built-in row of that name, if there is one
  // (builtin_commands.h); it runs after the permission check, on the main thread.
  virtual void register_plugin_command(std::string key, CommandHandler handler) = 0;

  // Work for the main thread; never runs inside the caller.
  virtual void post(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;

  // The values the program hands to its commands (and the facilities the built-in commands reach);
  // owned by the shell, from any thread.
  virtual SharedState& shared_state() = 0;
};

}  // namespace qm::platform
