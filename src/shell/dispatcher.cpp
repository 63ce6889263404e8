/*
 * Routes each command a page sends to its body through the kCommands table, which find_command
 * scans with an exact, case-sensitive match. A row with a main body runs at once inside
 * dispatch_command, on the caller's thread, and its answer goes straight to the reply. A row with
 * a task body is spawned as a coroutine on the runtime executor: run_task holds a shared_ptr to
 * the dispatcher until the task ends, and hands the answer to deliver, which posts it to the main
 * thread when post_to_main is set. Both paths turn a thrown std::exception into "The command
 * failed". The bodies take their shared inputs from state_for and app_for, which refuse with an
 * error text when the shell supplied none.
 */
#include "shell/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <optional>

#include "common/log.h"
#include "shell/command_args.h"
#include "shell/desktop_auth.h"

namespace qm::shell {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::CommandCall;
using platform::CommandReply;
using platform::CommandResult;

using MainBody = CommandResult (*)(const CommandDispatcher&, const CommandCall&);
using TaskBody = TaskAnswer (*)(std::shared_ptr<const CommandDispatcher>, CommandCall);

// One table row. Every row in kCommands sets exactly one of main and task. dispatch_command looks
// at task first, so a row with a task runs as a task.
struct Command {
  std::string_view name;
  MainBody main = nullptr;
  TaskBody task = nullptr;
};

// A Status becomes either its error's text or JSON null on success.
CommandResult answer(const Status& st) {
  if (!st) return Error(st.error().text());
  return json(nullptr);
}

// A Result becomes either its error's text or its value converted by nlohmann's json constructor,
// so T needs a json conversion.
template <class T>
CommandResult answer(const Result<T>& r) {
  if (!r) return Error(r.error().text());
  return json(*r);
}

// The answer for an empty ServiceCommands member, e.g. "request_otp is not available yet".
CommandResult not_available(std::string_view name) {
  return Error(std::string(name) + " is not available yet");
}

// ---- main-thread commands: arguments in the table's order (JSON keys, then "state", then the
// application handle), then the body.

CommandResult get_current_state_cmd(const CommandDispatcher& d, const CommandCall& c) {
  // state_for refuses when the deps hold no state or the state has no app. Only after that check
  // is the Result unwrapped and then the pointer dereferenced.
  auto state = d.state_for(c.name);
  if (!state) return state.error();
  return json(get_current_state(**state));
}

CommandResult get_ws_status_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto state = d.state_for(c.name);
  if (!state) return state.error();
  return json(get_ws_status(**state));
}

// The state is checked before the application handle, so a shell missing both reports the state's
// error.
CommandResult trigger_hotkey_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto state = d.state_for(c.name);
  if (!state) return state.error();
  auto app = d.app_for(c.name);
  if (!app) return app.error();
  return answer(trigger_hotkey(**state, *app));
}

// Asks the dispatcher for neither state nor handle, so it works in a shell that has set up
// neither.
CommandResult update_credit_balance_cmd(const CommandDispatcher&, const CommandCall& c) {
  auto balance = CommandArgs(c).optional_number("balance");
  if (!balance) return balance.error();
  update_credit_balance(*balance);
  return json(nullptr);
}

// The handle is only a gate here; its value is not used. The settings go out as the store's
// compact JSON text parsed back into json. A parse failure throws, and dispatch_command's catch
// turns it into "The command failed".
CommandResult get_settings_cmd(const CommandDispatcher& d, const CommandCall& c) {
  if (auto app = d.app_for(c.name); !app) return app.error();
  auto settings = get_settings();
  if (!settings) return settings.error();
  return json::parse(store::settings_to_compact_json(*settings));
}

// The setters share one order: the argument is checked first, then the handle gate. A bad argument
// is therefore reported even in a shell without a handle.
CommandResult set_hotkey_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto hotkey = CommandArgs(c).text("hotkey");
  if (!hotkey) return hotkey.error();
  if (auto app = d.app_for(c.name); !app) return app.error();
  return answer(set_hotkey(*hotkey));
}

CommandResult set_prompt_words_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto words = CommandArgs(c).texts("words");
  if (!words) return words.error();
  if (auto app = d.app_for(c.name); !app) return app.error();
  return answer(set_prompt_words(*words));
}

CommandResult set_stt_engine_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto engine = CommandArgs(c).text("engine");
  if (!engine) return engine.error();
  if (auto app = d.app_for(c.name); !app) return app.error();
  return answer(set_stt_engine(*engine));
}

CommandResult set_post_process_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto enabled = CommandArgs(c).flag("enabled");
  if (!enabled) return enabled.error();
  if (auto app = d.app_for(c.name); !app) return app.error();
  return answer(set_post_process(*enabled));
}

CommandResult set_translate_to_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto lang = CommandArgs(c).optional_text("lang");
  if (!lang) return lang.error();
  if (auto app = d.app_for(c.name); !app) return app.error();
  return answer(set_translate_to(*lang));
}

CommandResult start_mic_monitor_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto state = d.state_for(c.name);
  if (!state) return state.error();
  auto app = d.app_for(c.name);
  if (!app) return app.error();
  return answer(start_mic_monitor(**state, *app));
}

CommandResult stop_mic_monitor_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto state = d.state_for(c.name);
  if (!state) return state.error();
  stop_mic_monitor(**state);
  return json(nullptr);
}

// No chosen device is answered as JSON null, not as an error.
CommandResult get_audio_device_cmd(const CommandDispatcher& d, const CommandCall& c) {
  if (auto app = d.app_for(c.name); !app) return app.error();
  auto device = get_audio_device();
  return device ? json(*device) : json(nullptr);
}

// Checks run in this order: argument, state, handle. The first failure is the answer.
CommandResult set_audio_device_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto device = CommandArgs(c).optional_text("device");
  if (!device) return device.error();
  auto state = d.state_for(c.name);
  if (!state) return state.error();
  auto app = d.app_for(c.name);
  if (!app) return app.error();
  return answer(set_audio_device(*device, **state, *app));
}

// Has no gate, so it also answers in a shell without state or handle.
CommandResult list_audio_devices_cmd(const CommandDispatcher&, const CommandCall&) {
  return answer(list_audio_devices());
}

// Same round trip through compact JSON text as get_settings_cmd. A parse failure also ends in "The
// command failed".
CommandResult get_usage_cmd(const CommandDispatcher& d, const CommandCall& c) {
  if (auto app = d.app_for(c.name); !app) return app.error();
  return json::parse(store::usage_to_compact_json(get_usage()));
}

CommandResult get_history_cmd(const CommandDispatcher& d, const CommandCall& c) {
  if (auto app = d.app_for(c.name); !app) return app.error();
  return json::parse(store::history_to_compact_json(get_history()));
}

// The id must pass CommandArgs::unsigned_integer before the handle gate is looked at.
CommandResult delete_history_entry_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto id = CommandArgs(c).unsigned_integer("id");
  if (!id) return id.error();
  if (auto app = d.app_for(c.name); !app) return app.error();
  return answer(delete_history_entry(*id));
}

CommandResult clear_history_cmd(const CommandDispatcher& d, const CommandCall& c) {
  if (auto app = d.app_for(c.name); !app) return app.error();
  return answer(clear_history());
}

CommandResult set_history_retention_cmd(const CommandDispatcher& d, const CommandCall& c) {
  auto retention = CommandArgs(c).text("retention");
  if (!retention) return retention.error();
  if (auto app = d.app_for(c.name); !app) return app.error();
  return answer(set_history_retention(*retention));
}

CommandResult logout_user_cmd(const CommandDispatcher& d, const CommandCall& c) {
  if (auto app = d.app_for(c.name); !app) return app.error();
  return answer(logout_user());
}

// Needs no handle: only the url argument is checked.
CommandResult open_url_cmd(const CommandDispatcher&, const CommandCall& c) {
  auto url = CommandArgs(c).text("url");
  if (!url) return url.error();
  return answer(open_url(*url));
}

// cancel_desktop_auth returns nothing, so the reply is null whether or not a sign-in was waiting.
CommandResult cancel_desktop_auth_cmd(const CommandDispatcher&, const CommandCall&) {
  cancel_desktop_auth();
  return json(nullptr);
}

// ---- task commands

TaskAnswer request_otp_task(std::shared_ptr<const CommandDispatcher> d, CommandCall c) {
  // The argument is read before the body is looked up. A missing phone is therefore reported even
  // when the command is not available.
  auto phone = CommandArgs(c).text("phone");
  if (!phone) co_return phone.error();
  // body refers into the deps held by d. d is a by-value parameter kept in the coroutine frame, so
  // the reference stays valid across the co_await.
  const auto& body = d->deps().service.request_otp;
  if (!body) co_return not_available(c.name);
  co_return co_await body(std::move(*phone));
}

// Checks run in this order: phone, code, handle, body. The first failure becomes the answer.
TaskAnswer verify_otp_task(std::shared_ptr<const CommandDispatcher> d, CommandCall c) {
  CommandArgs args(c);
  auto phone = args.text("phone");
  if (!phone) co_return phone.error();
  auto code = args.text("code");
  if (!code) co_return code.error();
  auto app = d->app_for(c.name);
  if (!app) co_return app.error();
  const auto& body = d->deps().service.verify_otp;
  if (!body) co_return not_available(c.name);
  co_return co_await body(std::move(*phone), std::move(*code), std::move(*app));
}

TaskAnswer push_vocabulary_task(std::shared_ptr<const CommandDispatcher> d, CommandCall c) {
  auto words = CommandArgs(c).texts("words");
  if (!words) co_return words.error();
  auto app = d->app_for(c.name);
  if (!app) co_return app.error();
  const auto& body = d->deps().service.push_vocabulary;
  if (!body) co_return not_available(c.name);
  co_return co_await body(std::move(*words), std::move(*app));
}

// The commands whose only argument is the application handle.
template <std::function<TaskAnswer(AppHandlePtr)> ServiceCommands::*Body>
TaskAnswer app_only_task(std::shared_ptr<const CommandDispatcher> d, CommandCall c) {
  auto app = d->app_for(c.name);
  if (!app) co_return app.error();
  // Body is a pointer to a ServiceCommands member. For example,
  // app_only_task<&ServiceCommands::get_user_info> reads deps().service.get_user_info.
  const auto& body = d->deps().service.*Body;
  if (!body) co_return not_available(c.name);
  co_return co_await body(std::move(*app));
}

// All between 8 and 21 bytes, lower case with underscores.
constexpr std::array<Command, kCommandCount> kCommands{{
    {"get_current_state", get_current_state_cmd},
    {"get_ws_status", get_ws_status_cmd},
    {"trigger_hotkey", trigger_hotkey_cmd},
    {"update_credit_balance", update_credit_balance_cmd},
    {"get_settings", get_settings_cmd},
    {"set_hotkey", set_hotkey_cmd},
    {"set_prompt_words", set_prompt_words_cmd},
    {"set_stt_engine", set_stt_engine_cmd},
    {"set_post_process", set_post_process_cmd},
    {"set_translate_to", set_translate_to_cmd},
    {"start_mic_monitor", start_mic_monitor_cmd},
    {"stop_mic_monitor", stop_mic_monitor_cmd},
    {"get_audio_device", get_audio_device_cmd},
    {"set_audio_device", set_audio_device_cmd},
    {"list_audio_devices", list_audio_devices_cmd},
    {"get_usage", get_usage_cmd},
    {"get_history", get_history_cmd},
    {"delete_history_entry", delete_history_entry_cmd},
    {"clear_history", clear_history_cmd},
    {"set_history_retention", set_history_retention_cmd},
    {"logout_user", logout_user_cmd},
    {"open_url", open_url_cmd},
    {"cancel_desktop_auth", cancel_desktop_auth_cmd},
    {"request_otp", nullptr, request_otp_task},
    {"verify_otp", nullptr, verify_otp_task},
    {"start_desktop_auth", nullptr, app_only_task<&ServiceCommands::start_desktop_auth>},
    {"get_user_info", nullptr, app_only_task<&ServiceCommands::get_user_info>},
    {"get_user_credits", nullptr, app_only_task<&ServiceCommands::get_user_credits>},
    {"fetch_vocabulary", nullptr, app_only_task<&ServiceCommands::fetch_vocabulary>},
    {"push_vocabulary", nullptr, push_vocabulary_task},
    {"check_for_updates", nullptr, app_only_task<&ServiceCommands::check_for_updates>},
}};

// A linear scan of the table's rows with exact byte comparison. No name appears twice, so the
// first match is the only one. "Get_Settings" finds nothing and yields nullptr.
const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// One task command from start to answer; whatever happens, the page gets an answer.
asio::awaitable<void> run_task(std::shared_ptr<const CommandDispatcher> d, TaskBody body, CommandCall call,
                               CommandReply reply) {
  // Both the try and the catch fill result, so the dereference below always has a value.
  std::optional<CommandResult> result;
  try {
    result.emplace(co_await body(d, call));
  } catch (const std::exception& e) {
    log::error(log::kLib, "Command {} failed: {}", call.name, log::esc(e.what()));
    result.emplace(Error("The command failed"));
  }
  // Runs on the runtime's thread. deliver either posts the reply to the main thread or calls it
  // here.
  d->deliver(std::move(reply), std::move(*result));
}

}  // namespace

// Uses new because the constructor is private and make_shared cannot reach it. Returning a
// shared_ptr is what lets dispatch_command and handler call shared_from_this.
std::shared_ptr<CommandDispatcher> CommandDispatcher::create(DispatcherDeps deps) {
  return std::shared_ptr<CommandDispatcher>(new CommandDispatcher(std::move(deps)));
}

// Built once, in table order, from kCommands. The static local's initialisation is thread-safe
// under C++11.
const std::array<std::string_view, kCommandCount>& CommandDispatcher::command_names() {
  static const auto names = [] {
    std::array<std::string_view, kCommandCount> out;
    for (std::size_t i = 0; i < kCommandCount; ++i) out[i] = kCommands[i].name;
    return out;
  }();
  return names;
}

// The returned pointer is owned by deps_.state, so it is valid as long as the dispatcher lives.
Result<SharedApp*> CommandDispatcher::state_for(std::string_view command) const {
  if (!deps_.state || !deps_.state->app)
    return Error("Command " + std::string(command) + " needs the application object, which is not set up");
  return deps_.state.get();
}

// Returns a copy of the handle, which a task can move into its service body.
Result<AppHandlePtr> CommandDispatcher::app_for(std::string_view command) const {
  if (!deps_.app)
    return Error("Command " + std::string(command) + " needs the application handle, which is not set up");
  return deps_.app;
}

// Without post_to_main, the reply is called on the calling thread, which for a task is a runtime
// thread.
void CommandDispatcher::deliver(CommandReply reply, CommandResult result) const {
  if (!deps_.post_to_main) return reply(std::move(result));
  deps_.post_to_main([reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
}

// Returns false only for an unknown name. A missing runtime is answered synchronously and still
// returns true.
bool CommandDispatcher::dispatch_command(const CommandCall& call, const CommandReply& reply) const {
  const Command* command = find_command(call.name);
  if (!command) return false;
  if (command->task) {
    if (!deps_.runtime) {
      reply(Error("Command " + call.name + " needs the runtime, which is not set up"));
      return true;
    }
    // run_task takes call and reply by value, so the copies outlive this const-ref call.
    // asio::detached discards the coroutine's completion, which is why run_task catches exceptions
    // itself.
    asio::co_spawn(deps_.runtime, run_task(shared_from_this(), command->task, call, reply), asio::detached);
    return true;
  }
  // The main-body path: run inline, catch std::exception, reply exactly once.
  std::optional<CommandResult> result;
  try {
    result.emplace(command->main(*this, call));
  } catch (const std::exception& e) {
    log::error(log::kLib, "Command {} failed: {}", call.name, log::esc(e.what()));
    result.emplace(Error("The command failed"));
  }
  reply(std::move(*result));
  return true;
}

// The lambda holds a shared_ptr to the dispatcher, so the handler keeps the dispatcher alive. An
// unknown name gets "Unknown command <name>".
platform::CommandHandler CommandDispatcher::handler() const {
  return [self = shared_from_this()](const CommandCall& call, CommandReply reply) {
    if (!self->dispatch_command(call, reply)) reply(Error("Unknown command " + call.name));
  };
}

}  // namespace qm::shell
