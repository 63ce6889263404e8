/*
 * Serves the program's pages to WebKit through its own URI scheme. register_page_scheme gives
 * WebKit a handler and a pointer to a shared asset source. At each request, on_scheme_request
 * checks the URI against the origin with is_our_page and asks the source for the path. It then
 * builds an in-memory response with the asset's type, policy and nosniff headers, or fails the
 * request as not found. The pointer is dereferenced at every request, so whatever the shared_ptr
 * holds at that moment is what serves.
 */
#include "platform/linux/page_scheme.h"

#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "common/log.h"

namespace qm::platform::linux_gtk {
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user) {
  // user is the pointer given to register_page_scheme. An empty shared_ptr behind it leaves r
  // unset, and the request fails as not found.
  const auto& assets = *static_cast<const std::shared_ptr<const AssetSource>*>(user);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<AssetResponse> r;
  try {
    if (uri && is_our_page(uri) && assets) r = assets->serve(path ? path : "/");
  } catch (const std::exception& e) {
    log::error(log::kPlatform, "Serving {} failed: {}", log::esc(uri), log::esc(e.what()));
  }
  // Every case without a response ends the request with G_IO_ERROR_NOT_FOUND: a foreign URI, an
  // asset the source did not give, or an exception.
  if (!r) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const gsize size = r->body.size();
  GBytes* bytes = g_bytes_new(r->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, r->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r->content_type.c_str());
  if (!r->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", r->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

bool is_our_page(std::string_view uri) {
  const std::string prefix = std::string(kOrigin) + "/";
  return uri == kOrigin || uri.starts_with(prefix);
}

void register_page_scheme(WebKitWebContext* context, const std::shared_ptr<const AssetSource>* assets) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_scheme_request,
                                         const_cast<std::shared_ptr<const AssetSource>*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace qm::platform::linux_gtk
