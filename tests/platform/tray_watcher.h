// What a panel does on the session bus, for tests of the notification-area icon: a
// StatusNotifierWatcher that items register with, and calls answered while the main loop runs.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/tray_linux.h"

namespace qm::testing {

using namespace std::chrono_literals;

// The main loop runs while a test waits.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  // The deadline is fixed once, so the whole wait stays within `timeout` however many passes the
  // loop makes.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Dispatches every pending event of the default main context without blocking, so a reply or
    // handler that is due runs before `done()` is asked.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    // The deadline is checked only after `done()`, so a condition met on the last pass still
    // counts as success.
    if (std::chrono::steady_clock::now() >= end) return false;
    // A 5 ms pause keeps the loop from spinning while nothing is pending.
    std::this_thread::sleep_for(5ms);
  }
}
inline void pump_for(std::chrono::milliseconds t) {
  // The predicate never holds, so this only runs the main loop for `t` and then returns.
  pump_until([] { return false; }, t);
}

// A panel's connection to the bus, apart from the one the icon uses.
inline GDBusConnection* new_bus_connection() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) return nullptr;
  // The message-bus flag makes GIO register with the bus, so this connection gets its own unique
  // name and can own names, like a separate panel process.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  // On failure `c` is null and the error text is dropped; the watcher checks its connection for
  // null.
  if (err) g_error_free(err);
  return c;
}

// A call answered while the main loop runs (the icon lives in this process).
inline GVariant* call(GDBusConnection* c, const std::string& dest, const char* path, const char* iface,
                      const char* method, GVariant* params, std::string* error = nullptr) {
  // The reply callback fills this frame-local record while `pump_until` below runs the loop;
  // `done` ends the wait.
  struct Wait {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } w;
  // The callback is dispatched from the default main context that `pump_until` iterates, and 5000
  // is the call's time-out in milliseconds.
  g_dbus_connection_call(
      c, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* err = nullptr;
        // Exactly one of reply or `err` is set: the caller owns a non-null reply and must unref
        // it, and on error the message is kept instead.
        w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (err) {
          w->error = err->message;
          g_error_free(err);
        }
        w->done = true;
      },
      &w);
  // Ten seconds, above the call's 5 s time-out, so a call that gets no answer normally ends
  // through its own time-out error.
  pump_until([&] { return w.done; }, 10s);
  // The caller's string is overwritten on success too, leaving it empty.
  if (error) *error = w.error;
  return w.reply;
}

inline bool name_has_owner(GDBusConnection* c, const std::string& name) {
  // A blocking call is enough here because the bus daemon answers it, not this process's main
  // loop.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  // A failed call reads as "no owner".
  return has;
}

// A StatusNotifierWatcher, the part of a panel that items register with.
class TestWatcher {
 public:
  // Without a session bus `conn_` is null and no object is registered.
  TestWatcher() : conn_(new_bus_connection()) {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Only methods and getters are served, since every property is read-only; `this` is the
    // handler data, so the object is unregistered in the destructor before the watcher goes away.
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    if (conn_)
      object_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                                  nullptr, nullptr);
  }
  ~TestWatcher() {
    if (conn_) {
      if (object_) g_dbus_connection_unregister_object(conn_, object_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    // Freed even without a connection, because the XML is parsed in every case.
    g_dbus_node_info_unref(node_);
  }
  GDBusConnection* conn() { return conn_; }

  // Takes or gives up the watcher's name on the bus.
  bool take_name() {
    // Flag 4 asks the bus not to queue the request, and a reply of 1 means this connection became
    // the primary owner; a failed call gives 0, which is not 1.
    return request("RequestName", g_variant_new("(su)", qm::platform::linux_backend::kStatusNotifierWatcher, 4u)) == 1;
  }
  void drop_name() {
    // The reply code is ignored.
    request("ReleaseName", g_variant_new("(s)", qm::platform::linux_backend::kStatusNotifierWatcher));
  }

  // The services registered so far, in order.
  std::vector<std::string> items;

 private:
  guint32 request(const char* method, GVariant* params) {
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, params, G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Stays 0 when the call fails.
    guint32 code = 0;
    if (r) {
      g_variant_get(r, "(u)", &code);
      g_variant_unref(r);
    }
    return code;
  }
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    // Only item registrations are recorded; RegisterStatusNotifierHost gets the same empty reply
    // and is otherwise ignored.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // `&s` borrows the string from `params`, so it is copied into `items` before the call ends;
      // a service that registers twice appears twice.
      g_variant_get(params, "(&s)", &service);
      static_cast<TestWatcher*>(self)->items.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                               gpointer self) {
    auto* me = static_cast<TestWatcher*>(self);
    if (g_strcmp0(prop, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& i : me->items) g_variant_builder_add(&b, "s", i.c_str());
      return g_variant_builder_end(&b);
    }
    // A host is always reported, so items behave as if a panel were showing them.
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    // Any other property, here ProtocolVersion, reads as 0.
    return g_variant_new_int32(0);
  }

  GDBusConnection* conn_;
  GDBusNodeInfo* node_ = nullptr;
  // 0 means no object is registered.
  guint object_ = 0;
};

}  // namespace qm::testing
