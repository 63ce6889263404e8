// The running instance on the session bus: the first start owns the well-known name and exports
// the method Show at the name's path ("/dev/quillmoran/app" for "dev.quillmoran.app", interface
// "dev.quillmoran.app.Instance"); a later start calls it there. The facility opens a connection of
// its own at the claim; Show is answered in the thread-default main context of the thread that claimed.
#pragma once

#include <chrono>
#include <memory>

#include "platform/single_instance.h"

namespace qm::platform::linux_backend {

// answer_timeout bounds the wait of a later start for the running one's answer.
std::shared_ptr<SingleInstance> make_gdbus_single_instance(
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(20));

}  // namespace qm::platform::linux_backend
