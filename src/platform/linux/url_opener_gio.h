// Opening addresses on Linux: the default handler of the address's scheme, started through GIO.
#pragma once

#include <memory>

#include "platform/url_opener.h"

namespace qm::platform::linux_backend {

std::shared_ptr<UrlOpener> make_gio_url_opener();

}  // namespace qm::platform::linux_backend
