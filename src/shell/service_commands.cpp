/*
 * Builds the service command table for the dispatcher. Every entry wraps a blocking account or
 * update call in on_own_thread, which starts a detached thread for it and posts the result back to
 * the awaiting coroutine's executor. The environments are moved into shared const objects that
 * each thread captures, so they live until the last thread ends. The AppHandlePtr arguments go
 * unused.
 */
#include "shell/service_commands.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "shell/desktop_auth.h"
#include "shell/service_api.h"
#include "shell/update_check.h"

namespace qm::shell {

namespace asio = boost::asio;
using platform::CommandResult;

namespace {

template <class T>
CommandResult plain(Result<T> r) {
  // An error passes through as the command's failure; a value becomes a nlohmann::json.
  if (!r) return r.error();
  return nlohmann::json(r.value());
}

// Runs `body` on a new thread and resumes the caller on its executor with the result.
template <class F>
TaskAnswer on_own_thread(F body) {
  // The executor is captured before suspending. The handler is then called through asio::post on
  // that executor, so the caller resumes there and not on the worker thread.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(CommandResult)>(
      [ex](auto handler, F body) {
        // Detached: the handler and body are owned by the thread's lambda, and nothing joins it.
        std::thread([ex, handler = std::move(handler), body = std::move(body)]() mutable {
          CommandResult r = body();
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { handler(std::move(r)); });
        }).detach();
      },
      asio::use_awaitable, std::move(body));
}

}  // namespace

ServiceCommands make_service_commands(AccountEnv account, UpdaterEnv updater) {
  // Each lambda below copies these shared pointers, so a running thread keeps its environment
  // alive even after the table is gone.
  auto env = std::make_shared<const AccountEnv>(std::move(account));
  auto upd = std::make_shared<const UpdaterEnv>(std::move(updater));
  ServiceCommands s;
  s.request_otp = [env](std::string phone) {
    return on_own_thread([env, phone = std::move(phone)] { return plain(request_otp(*env, phone)); });
  };
  s.verify_otp = [env](std::string phone, std::string code, AppHandlePtr) {
    return on_own_thread(
        [env, phone = std::move(phone), code = std::move(code)] { return plain(verify_otp(*env, phone, code)); });
  };
  s.start_desktop_auth = [env](AppHandlePtr) {
    return on_own_thread([env] { return plain(start_desktop_auth(*env)); });
  };
  s.get_user_info = [env](AppHandlePtr) { return on_own_thread([env] { return plain(get_user_info(*env)); }); };
  s.get_user_credits = [env](AppHandlePtr) { return on_own_thread([env] { return plain(get_user_credits(*env)); }); };
  s.fetch_vocabulary = [env](AppHandlePtr) { return on_own_thread([env] { return plain(fetch_vocabulary(*env)); }); };
  s.push_vocabulary = [env](std::vector<std::string> words, AppHandlePtr) {
    return on_own_thread([env, words = std::move(words)] { return plain(push_vocabulary(*env, words)); });
  };
  s.check_for_updates = [upd](AppHandlePtr) { return on_own_thread([upd] { return plain(check_for_updates(*upd)); }); };
  return s;
}

}  // namespace qm::shell
