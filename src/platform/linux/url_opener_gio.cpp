/*
 * Opens an address with GIO's default handler for its scheme and turns a launch failure into an
 * Error carrying GIO's message.
 */
#include "platform/linux/url_opener_gio.h"

#include <gio/gio.h>

#include <string>

namespace qm::platform::linux_backend {
namespace {

class GioUrlOpener final : public UrlOpener {
 public:
  Status open(std::string_view url) override {
    // The address is passed on as a C string, so an embedded NUL would cut it short.
    if (url.find('\0') != std::string_view::npos) return Error("Could not open the address: it holds a NUL character");
    const std::string text(url);
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err)) return {};
    Error e("Could not open the address: " + std::string(err && err->message ? err->message : "unknown error"));
    if (err) g_error_free(err);
    return e;
  }
};

}  // namespace

std::shared_ptr<UrlOpener> make_gio_url_opener() {
  return std::make_shared<GioUrlOpener>();
}

}  // namespace qm::platform::linux_backend
