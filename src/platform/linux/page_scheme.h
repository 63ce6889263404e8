// The shell's own URI scheme: the program's pages, answered from its asset source.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>

#include "platform/web_shell.h"

namespace qm::platform::linux_gtk {

inline constexpr std::string_view kScheme = "qm";
inline constexpr std::string_view kOrigin = "qm://app";

// True for the program's own pages: the origin itself or a path under it.
bool is_our_page(std::string_view uri);

// Registers the scheme on the context, as secure and CORS-enabled. A request under our origin is
// answered from *assets (read at each request; the pointer must outlive the context), with its
// type, policy and "nosniff" headers; every other request fails as not found.
void register_page_scheme(WebKitWebContext* context, const std::shared_ptr<const AssetSource>* assets);

}  // namespace qm::platform::linux_gtk
