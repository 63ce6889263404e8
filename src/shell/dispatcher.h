// The program's command handler: the 31 commands the pages may call, matched byte for byte. The
// commands marked main run on the main thread inside the dispatch; the service commands run as one
// coroutine per call on the runtime and answer through the main thread.
#pragma once

// clang-format off
#include <utility>  // before Asio: coroutine support of Boost 1.74 with g++ 12
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
// clang-format on

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"
#include "platform/web_shell.h"
#include "shell/local_commands.h"

namespace qm::shell {

using TaskAnswer = boost::asio::awaitable<platform::CommandResult>;

// The bodies of the commands that talk to the service, run on the runtime with their arguments
// already taken. An empty one answers "<name> is not available yet". A body may be a lambda
// coroutine with captures: the dispatcher, which holds it, lives until every task has answered.
struct ServiceCommands {
  std::function<TaskAnswer(std::string phone)> request_otp;
  std::function<TaskAnswer(std::string phone, std::string code, AppHandlePtr app)> verify_otp;
  std::function<TaskAnswer(AppHandlePtr app)> start_desktop_auth;
  std::function<TaskAnswer(AppHandlePtr app)> get_user_info;
  std::function<TaskAnswer(AppHandlePtr app)> get_user_credits;
  std::function<TaskAnswer(AppHandlePtr app)> fetch_vocabulary;
  std::function<TaskAnswer(std::vector<std::string> words, AppHandlePtr app)> push_vocabulary;
  std::function<TaskAnswer(AppHandlePtr app)> check_for_updates;
};

struct DispatcherDeps {
  std::shared_ptr<SharedApp> state;      // the engine, as the hotkey listener shares it
  AppHandlePtr app;                      // the running application's windows and events
  boost::asio::any_io_executor runtime;  // where the service commands run
  // Runs work on the main thread (WebShell::post); a service command's answer goes through it
  // (without one, the answer is given on the runtime's thread).
  std::function<void(std::function<void()>)> post_to_main;
  ServiceCommands service;
};

inline constexpr std::size_t kCommandCount = 31;

class CommandDispatcher : public std::enable_shared_from_this<CommandDispatcher> {
 public:
  static std::shared_ptr<CommandDispatcher> create(DispatcherDeps deps);

  // True for a name of the table, once the call has been answered or its task started; false
  // (and the reply untouched) for any other name.
  bool dispatch_command(const platform::CommandCall& call, const platform::CommandReply& reply) const;

  // dispatch_command as the shell's handler: any other name is refused as an unknown command,
  // as the shell refuses one.
  platform::CommandHandler handler() const;

  static const std::array<std::string_view, kCommandCount>& command_names();

  const DispatcherDeps& deps() const { return deps_; }
  // The shared values a command takes from the shell; a refusal when the shell has none.
  Result<SharedApp*> state_for(std::string_view command) const;
  Result<AppHandlePtr> app_for(std::string_view command) const;
  // Hands a task's answer to the main thread.
  void deliver(platform::CommandReply reply, platform::CommandResult result) const;

 private:
  explicit CommandDispatcher(DispatcherDeps deps) : deps_(std::move(deps)) {}
  DispatcherDeps deps_;
};

}  // namespace qm::shell
