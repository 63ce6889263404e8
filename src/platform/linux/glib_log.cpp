/*
 * Routes GLib structured log records into the platform logger: log_writer maps the GLib level,
 * drops records the platform logger would not print, and logs domain and message escaped, while
 * route_glib_log installs it once through std::call_once.
 */
#include "platform/linux/glib_log.h"

#include <glib.h>

#include <mutex>
#include <string_view>

#include "common/log.h"

namespace qm::platform::linux_gtk {
namespace {

GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  spdlog::level::level_enum lvl = spdlog::level::debug;
  // Error and critical map to err, warning to warn, message and info to info; anything else, such
  // as debug, stays debug.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    lvl = spdlog::level::err;
  else if (level & G_LOG_LEVEL_WARNING)
    lvl = spdlog::level::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    lvl = spdlog::level::info;
  // Returning handled keeps GLib from writing the dropped record elsewhere.
  if (!log::enabled(log::kPlatform, lvl)) return G_LOG_WRITER_HANDLED;
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (!fields[i].value) continue;
    const auto* v = static_cast<const char*>(fields[i].value);
    // A negative length marks a NUL-terminated value; otherwise the length is the exact byte
    // count.
    const std::string_view value = fields[i].length < 0 ? std::string_view(v) : std::string_view(v, fields[i].length);
    if (key == "GLIB_DOMAIN")
      domain = value;
    else if (key == "MESSAGE")
      message = value;
  }
  // The domain is escaped with a length argument of 60; the message uses esc's default.
  log::get(log::kPlatform)->log(lvl, "{}: {}", log::esc(domain, 60), log::esc(message));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&log_writer, nullptr, nullptr); });
}

}  // namespace qm::platform::linux_gtk
