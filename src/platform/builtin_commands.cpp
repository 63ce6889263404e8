/*
 * Holds the table of built-in "plugin:" commands and the dispatcher that serves a call from it.
 * run_builtin finds the call's name by binary search in kRows and hands that row's handler the
 * call, the host and the calling window; the static_assert keeps the rows sorted and each name
 * unique, which that search needs. Every handler answers through the reply it is given. The
 * autostart, restart and updater rows fetch their facility from the shell's shared state and
 * refuse when none is registered. Some names share one handler: emit and emit_to, close and hide,
 * inner_size and outer_size.
 */
#include "platform/builtin_commands.h"

#include <algorithm>
#include <array>

#include "platform/autostart.h"
#include "platform/process.h"

namespace qm::platform {
namespace {

using json = nlohmann::json;

// Acts on nothing and answers null, for rows that have no work in this shell; the reply is still
// given once.
void answer_null(const BuiltinCall&, CommandReply reply) {
  reply(json(nullptr));
}

// Serves emit and emit_to alike: the event always goes to every page through emit_all, whatever
// target the arguments name. A call with {"event":"x"} and no "payload" emits x with a null
// payload.
void emit_event(const BuiltinCall& c, CommandReply reply) {
  const auto ev = c.call.args.find("event");
  // A missing or non-string "event" is refused before anything is sent.
  if (ev == c.call.args.end() || !ev->is_string()) return reply(Error("Missing event name"));
  const auto pl = c.call.args.find("payload");
  (void)c.host.shell().emit_all(ev->get<std::string>(), pl == c.call.args.end() ? json(nullptr) : *pl);
  // The page gets null whatever emit_all returned, since its status is discarded above.
  reply(json(nullptr));
}

// A page's own close button: the same choice as a close request of the window system.
void close_window(const BuiltinCall& c, CommandReply reply) {
  // close_action is asked only when it is set; with none set, or with any answer other than
  // minimize, the window is hidden and not destroyed. The "close" and "hide" rows both end here.
  const auto& ask = c.host.shell_config().close_action;
  if (ask && ask(c.call.window) == CloseAction::minimize)
    c.window.minimize();
  else
    c.window.hide();
  reply(json(nullptr));
}

// Serves inner_size and outer_size with the same physical size: a logical 800x600 window at scale
// factor 2 answers {"width":1600,"height":1200}.
void size(const BuiltinCall& c, CommandReply reply) {
  const PixelSize s = c.window.physical_size();
  reply(json{{"width", s.width}, {"height", s.height}});
}

// A failed Status becomes an error carrying its text; a successful one becomes null.
void answer_status(const Status& st, const CommandReply& reply) {
  if (!st) return reply(Error(st.error().text()));
  reply(json(nullptr));
}

// Returns the registered Autostart, or null after it has already sent the refusal, so a caller
// that gets null must return without replying again.
std::shared_ptr<Autostart> start_at_login(const BuiltinCall& c, const CommandReply& reply) {
  auto a = c.host.shell().shared_state().get<Autostart>();
  if (!a) reply(Error("Start at login is not available"));
  return a;
}

void autostart_enable(const BuiltinCall& c, CommandReply reply) {
  if (auto a = start_at_login(c, reply)) answer_status(a->enable(), reply);
}
void autostart_disable(const BuiltinCall& c, CommandReply reply) {
  if (auto a = start_at_login(c, reply)) answer_status(a->disable(), reply);
}
void autostart_is_enabled(const BuiltinCall& c, CommandReply reply) {
  auto a = start_at_login(c, reply);
  if (!a) return;
  // A failed query passes its error text on; otherwise the page gets the plain boolean.
  auto on = a->is_enabled();
  if (!on) return reply(Error(on.error().text()));
  reply(json(*on));
}

// A real restart returns only when the process image was not replaced: the program runs on.
void process_restart(const BuiltinCall& c, CommandReply reply) {
  auto p = c.host.shell().shared_state().get<Process>();
  if (!p) return reply(Error("Restarting is not available"));
  // When restart returns, its Status is the answer.
  answer_status(p->restart(), reply);
}

void updater(const BuiltinCall& c, CommandReply reply) {
  auto u = c.host.shell().shared_state().get<UpdaterFacility>();
  if (!u || !u->call) return reply(Error("The updater is not available"));
  const std::string_view name = c.call.name;
  // The op is the text after '|', e.g. "plugin:updater|check" gives "check"; only rows holding a
  // '|' route here. The reply is moved into the facility, which may answer it later from another
  // thread.
  u->call(name.substr(name.find('|') + 1), c.call.args, std::move(reply));
}

// None of them reads a file a page names.
constexpr std::array kRows = {
    BuiltinCommand{"plugin:app|identifier",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.host.shell_config().app_identifier)); }},
    BuiltinCommand{"plugin:app|name",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.host.shell_config().app_name)); }},
    BuiltinCommand{"plugin:app|shell_version",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.host.engine_version())); }},
    BuiltinCommand{"plugin:app|version",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.host.shell_config().app_version)); }},
    BuiltinCommand{"plugin:autostart|disable", autostart_disable},
    BuiltinCommand{"plugin:autostart|enable", autostart_enable},
    BuiltinCommand{"plugin:autostart|is_enabled", autostart_is_enabled},
    BuiltinCommand{"plugin:event|emit", emit_event},
    BuiltinCommand{"plugin:event|emit_to", emit_event},
    BuiltinCommand{"plugin:event|listen",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.host.next_listener_id())); }},
    BuiltinCommand{"plugin:event|unlisten", answer_null},
    BuiltinCommand{"plugin:process|restart", process_restart},
    BuiltinCommand{"plugin:updater|check", updater},
    BuiltinCommand{"plugin:updater|download", updater},
    BuiltinCommand{"plugin:updater|download_and_install", updater},
    BuiltinCommand{"plugin:updater|install", updater},
    BuiltinCommand{"plugin:window|close", close_window},
    BuiltinCommand{"plugin:window|hide", close_window},
    BuiltinCommand{"plugin:window|inner_size", size},
    BuiltinCommand{"plugin:window|internal_toggle_maximize",
                   [](const BuiltinCall& c, CommandReply r) {
                     // Toggles only a window that is both resizable and maximizable; otherwise
                     // nothing changes, yet the answer is still null.
                     if (c.window.options().resizable && c.window.options().maximizable) c.window.toggle_maximize();
                     r(json(nullptr));
                   }},
    BuiltinCommand{"plugin:window|is_always_on_top",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.window.options().always_on_top)); }},
    BuiltinCommand{"plugin:window|is_closable",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.window.options().closable)); }},
    BuiltinCommand{"plugin:window|is_decorated",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.window.options().decorations)); }},
    BuiltinCommand{"plugin:window|is_focused",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.window.is_focused())); }},
    BuiltinCommand{"plugin:window|is_maximizable",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.window.options().maximizable)); }},
    BuiltinCommand{"plugin:window|is_maximized",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.window.is_maximized())); }},
    BuiltinCommand{"plugin:window|is_minimizable",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.window.options().minimizable)); }},
    BuiltinCommand{"plugin:window|is_resizable",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.window.options().resizable)); }},
    BuiltinCommand{"plugin:window|is_visible",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.window.is_visible())); }},
    BuiltinCommand{"plugin:window|minimize",
                   [](const BuiltinCall& c, CommandReply r) {
                     // Minimizes whatever the window's minimizable option says; the answer is
                     // always null.
                     c.window.minimize();
                     r(json(nullptr));
                   }},
    BuiltinCommand{"plugin:window|outer_size", size},
    BuiltinCommand{"plugin:window|scale_factor",
                   [](const BuiltinCall& c, CommandReply r) { r(json(c.window.scale_factor())); }},
    // Frameless windows draw no shadow here.
    BuiltinCommand{"plugin:window|set_shadow", answer_null},
    BuiltinCommand{"plugin:window|show",
                   [](const BuiltinCall& c, CommandReply r) {
                     c.window.show();
                     r(json(nullptr));
                   }},
    BuiltinCommand{"plugin:window|start_dragging",
                   [](const BuiltinCall& c, CommandReply r) {
                     // A failed drag passes its own Error to the page unchanged.
                     if (Status s = c.window.start_dragging(); !s) return r(s.error());
                     r(json(nullptr));
                   }},
    BuiltinCommand{"plugin:window|title", [](const BuiltinCall& c, CommandReply r) { r(json(c.window.title())); }},
};

// greater_equal finds the first name not below its successor; finding none means the names
// strictly ascend, which both rules out duplicates and lets lower_bound below work. A row added
// out of order fails to compile.
static_assert(std::ranges::adjacent_find(kRows, std::ranges::greater_equal{}, &BuiltinCommand::name) == kRows.end(),
              "the rows are sorted by name, each name once");

}  // namespace

// A span over the static array, valid for the whole run.
std::span<const BuiltinCommand> builtin_commands() {
  return kRows;
}

void run_builtin(BuiltinHost& host, BuiltinWindow* window, const CommandCall& call, CommandReply reply) {
  // Without a calling window the call is refused before any lookup, so each handler can rely on a
  // window reference.
  if (!window) return reply(Error("window not found"));
  const auto it = std::ranges::lower_bound(kRows, std::string_view(call.name), {}, &BuiltinCommand::name);
  // lower_bound yields only the first name not below the call's, so an exact comparison decides
  // whether a row exists.
  if (it == kRows.end() || it->name != call.name) return reply(Error(call.name + " is not supported by this shell"));
  // BuiltinCall holds only references, valid while the handler runs; the reply is moved so the
  // handler may keep it and answer later.
  it->handler(BuiltinCall{call, host, *window}, std::move(reply));
}

}  // namespace qm::platform
