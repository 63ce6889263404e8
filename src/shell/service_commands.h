// The eight service commands for the dispatcher: each blocking body runs on a thread of its own
// (a call may wait up to its time-out, the sign-in up to 120 s) and answers on the runtime.
#pragma once

// clang-format off
#include <utility>  // before Asio: coroutine support of Boost 1.74 with g++ 12
// clang-format on

#include "shell/dispatcher.h"
#include "shell/shell_env.h"
#include "shell/updater.h"

namespace qm::shell {

ServiceCommands make_service_commands(AccountEnv account, UpdaterEnv updater);

}  // namespace qm::shell
