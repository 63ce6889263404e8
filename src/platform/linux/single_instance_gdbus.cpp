/*
 * Keeps one running instance per name on the session bus. claim, allowed once per object, opens a
 * private connection and exports a Show method at a path derived from the name. It then asks the
 * bus for the name without queueing. As primary owner it reports first and keeps the object until
 * it is destroyed; otherwise it withdraws its object, calls Show on the owner and reports running.
 * The destructor unregisters, closes and frees what claim set up.
 */
#include "platform/linux/single_instance_gdbus.h"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace qm::platform::linux_backend {
namespace {

// D-Bus RequestName flag: fail at once rather than wait in the queue for the name.
constexpr guint32 kDoNotQueue = 4;
// RequestName reply meaning the caller now owns the name. Any other reply means someone else has
// it.
constexpr guint32 kPrimaryOwner = 1;

// Frees the error it is given, so each GError is consumed here exactly once. A null error or one
// without a message gives "unknown error".
std::string take_text(GError* e) {
  std::string text = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

// "dev.quillmoran-x.app" -> "dev.quillmoran_x.app": paths and interface names take no "-".
std::string without_dashes(std::string s) {
  for (char& c : s)
    if (c == '-') c = '_';
  return s;
}

class GdbusInstance final : public SingleInstance {
 public:
  explicit GdbusInstance(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  ~GdbusInstance() override {
    if (object_id_) g_dbus_connection_unregister_object(conn_, object_id_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }

  Result<InstanceClaim> claim(const std::string& name, std::function<void()> on_show) override {
    if (auto st = check_instance_name(name); !st) return st.error();
    if (claimed_) return Error("The running instance's name was claimed already");
    // Set before any step can fail, so a failed claim cannot be retried on the same object.
    claimed_ = true;

    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) return Error(std::string(kNoSessionBus) + ": " + take_text(err));
    // A connection of its own rather than the shared one, so closing it in the destructor takes
    // the exported object and the name with it.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!conn_) return Error(std::string(kNoSessionBus) + ": " + take_text(err));

    // Appended, not "/" + name: g++ 12 warns wrongly (-Wrestrict) about that at -O3.
    std::string object_path = "/";
    object_path += without_dashes(name);
    // For example, "dev.quillmoran-x.app" gives the object path "/dev/quillmoran_x/app" and the
    // interface "dev.quillmoran_x.app.Instance", while the bus name keeps its dash.
    for (char& c : object_path)
      if (c == '.') c = '/';
    const std::string iface = without_dashes(name) + ".Instance";

    // The object is there before the name is, so that no request finds the name without it.
    const std::string xml = "<node><interface name='" + iface + "'><method name='Show'/></interface></node>";
    node_ = g_dbus_node_info_new_for_xml(xml.c_str(), &err);
    if (!node_) return Error("Could not describe the running instance: " + take_text(err));
    on_show_ = std::move(on_show);
    // Static because GDBus keeps the vtable pointer for as long as the object stays registered.
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(conn_, object_path.c_str(), node_->interfaces[0], &vtable, this,
                                                   nullptr, &err);
    if (!object_id_) return Error("Could not export the running instance: " + take_text(err));

    GVariant* r =
        g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(), nullptr, &err);
    if (!r) return Error("Could not take the name " + name + " on the session bus: " + take_text(err));
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    if (code == kPrimaryOwner) return InstanceClaim::first;

    // The losing start withdraws its own object, then asks the owner to Show. NO_AUTO_START keeps
    // the bus from launching a service for the name.
    g_dbus_connection_unregister_object(conn_, object_id_);
    object_id_ = 0;
    r = g_dbus_connection_call_sync(conn_, name.c_str(), object_path.c_str(), iface.c_str(), "Show", nullptr,
                                    G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(), nullptr, &err);
    if (!r) return Error("The running instance did not answer: " + take_text(err));
    g_variant_unref(r);
    return InstanceClaim::running;
  }

 private:
  // The timeout in GDBus's int milliseconds; the default of 20 seconds becomes 20000.
  int timeout_ms() const { return static_cast<int>(timeout_.count()); }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
    // Show is the interface's one method.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The caller is answered before on_show_ runs, so a slow callback does not lengthen the later
    // start's wait. The function is copied before the call.
    auto f = static_cast<GdbusInstance*>(self)->on_show_;
    if (f) f();
  }

  std::chrono::milliseconds timeout_;
  bool claimed_ = false;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  std::function<void()> on_show_;
};

}  // namespace

std::shared_ptr<SingleInstance> make_gdbus_single_instance(std::chrono::milliseconds answer_timeout) {
  return std::make_shared<GdbusInstance>(answer_timeout);
}

}  // namespace qm::platform::linux_backend
