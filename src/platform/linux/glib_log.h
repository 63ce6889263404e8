// GLib, GTK and WebKit messages go to our log facility.
#pragma once

namespace qm::platform::linux_gtk {

// Installs the GLib log writer; once per process, later calls do nothing.
void route_glib_log();

}  // namespace qm::platform::linux_gtk
