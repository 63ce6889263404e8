/*
 * Shows a tray icon with a menu on Linux through one of two hosts: an XEmbed system tray, via
 * GTK's status icon on X11, or a StatusNotifierItem exported on the session bus with a dbusmenu
 * menu. LinuxTray picks the host from the requested TrayHost and what is present, builds the icon,
 * and counts it in a LiveIcons record shared with its icons. Each icon takes itself off that count
 * when dropped, and host_present reads the count to ask only about the hosts its icons need.
 * Clicks and menu choices of both kinds pass through IconBase into the option callbacks.
 */
#include "platform/linux/tray_linux.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>
// Xlib names that clash with ours.
#undef Status
#undef None

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

// GtkStatusIcon is deprecated, yet it is GTK 3's only client of the XEmbed system tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace qm::platform::linux_backend {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The key under which each menu item stores its own copy of its id. The click handlers read the id
// back from there.
constexpr const char* kIdKey = "qm-item-id";

// Text of a GError for messages. It does not free the error.
std::string gerror_text(const GError* e) {
  return e && e->message ? e->message : "unknown error";
}

// The icons of a facility not yet dropped, by the kind of host that shows them.
struct LiveIcons {
  // Shared by the facility and its icons, so an icon dropped after the facility still has a record
  // to decrement.
  int status_notifier = 0;
  int xembed = 0;
};

// What both hosts share: the options, and the callbacks run so that the icon may be dropped
// inside them.
class IconBase : public TrayIcon {
 public:
  explicit IconBase(TrayOptions options) : opt_(std::move(options)) {}
  ~IconBase() override {
    // Decrements the same counter that count_in raised, chosen by the stored host flag. An icon
    // that was never counted touches nothing.
    if (live_) --(xembed_ ? live_->xembed : live_->status_notifier);
  }
  // Counted among the facility's icons until dropped.
  void count_in(std::shared_ptr<LiveIcons> live) {
    live_ = std::move(live);
    // host() is virtual and this runs after construction, so the subclass's own answer is read.
    xembed_ = host() == "xembed";
    ++(xembed_ ? live_->xembed : live_->status_notifier);
  }
  void activated() const {
    // Copied before the call, because the callback may destroy this icon and with it opt_.
    auto f = opt_.on_activate;
    if (f) f();
  }
  void chosen(const char* id) const {
    auto f = opt_.on_menu;
    // A null id is passed on as the empty string.
    if (f) f(id ? id : "");
  }

 protected:
  TrayOptions opt_;

 private:
  std::shared_ptr<LiveIcons> live_;
  bool xembed_ = false;
};

// XEmbed ------------------------------------------------------------------------------------------

void on_gtk_item(GtkMenuItem* item, gpointer self) {
  // self is the icon the handler was connected with, and the id is the string stored under kIdKey.
  static_cast<IconBase*>(self)->chosen(static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey)));
}

class XembedIcon final : public IconBase {
 public:
  explicit XembedIcon(TrayOptions options) : IconBase(std::move(options)) {}

  static Result<std::unique_ptr<TrayIcon>> create(TrayOptions options) {
    // Without a default GDK display there is nothing to show a status icon on, so the failure is
    // reported.
    if (!gdk_display_get_default()) return Error("No display for the notification area icon");
    auto me = std::make_unique<XembedIcon>(std::move(options));
    const TrayImage& img = me->opt_.icon;
    GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
    // The RGBA buffer as a pixbuf: 8 bits per channel with alpha and rows of width*4 bytes. For
    // example, a 22x22 icon needs 1936 bytes.
    GdkPixbuf* pix =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
    // Released here, since the pixbuf holds its own reference to the bytes.
    g_bytes_unref(bytes);
    me->icon_ = gtk_status_icon_new_from_pixbuf(pix);
    g_object_unref(pix);
    name_window(me->icon_, me->opt_.id);
    gtk_status_icon_set_title(me->icon_, me->opt_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(me->icon_, me->opt_.tooltip.empty() ? nullptr : me->opt_.tooltip.c_str());

    me->menu_ = gtk_menu_new();
    // Sinks the floating reference, so the menu is owned here until the destructor's unref.
    g_object_ref_sink(me->menu_);
    for (const auto& item : me->opt_.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      // Each item keeps its own copy of the id, freed together with the item.
      g_object_set_data_full(G_OBJECT(mi), kIdKey, g_strdup(item.id.c_str()), g_free);
      // Connected with this icon as data, which lets the destructor disconnect the handler by
      // data.
      g_signal_connect(mi, "activate", G_CALLBACK(on_gtk_item), me.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(me->menu_), mi);
    }
    gtk_widget_show_all(me->menu_);

    // The default "activate" comes with the press; the left click counts when the button comes up.
    g_signal_connect(me->icon_, "button-release-event", G_CALLBACK(on_release), me.get());
    g_signal_connect(me->icon_, "popup-menu", G_CALLBACK(on_popup), me.get());
    gtk_status_icon_set_visible(me->icon_, TRUE);
    return std::unique_ptr<TrayIcon>(std::move(me));
  }

  ~XembedIcon() override {
    // Handlers are disconnected first, so no signal reaches this icon while the menu and the
    // status icon are torn down.
    g_signal_handlers_disconnect_by_data(icon_, this);
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* l = children; l; l = l->next) g_signal_handlers_disconnect_by_data(l->data, this);
    g_list_free(children);
    // destroy ends the menu and its items. The unref then drops the reference sunk in create.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    // Hidden before the last unref, so the tray lets go of the icon.
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }

  std::string_view host() const override { return "xembed"; }

  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;

 private:
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    // Only the left button activates. Any other button is left to GTK's own handling.
    if (event->button != 1) return FALSE;
    static_cast<XembedIcon*>(self)->activated();
    return TRUE;
  }
  // The identifier names the icon's window (WM_CLASS). Not with gtk_status_icon_set_name: GTK shows
  // the icon as soon as it is built, and on a shown icon that call re-creates the window, after
  // which GTK counts the old window's pending resize against the new one (a Gdk assertion once a
  // tray maps it).
  static void name_window(GtkStatusIcon* icon, const std::string& id) {
    GdkDisplay* display = gdk_display_get_default();
    const guint32 window = gtk_status_icon_get_x11_window_id(icon);
    // Only an X11 display with an icon window can take the hint. Otherwise the window keeps no
    // class hint from here.
    if (!GDK_IS_X11_DISPLAY(display) || !window) return;
    // Both the res_name and the res_class of the hint are set to the id.
    XClassHint hint{const_cast<char*>(id.c_str()), const_cast<char*>(id.c_str())};
    XSetClassHint(gdk_x11_display_get_xdisplay(display), window, &hint);
  }
  // Emitted when the right button goes down.
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    auto* me = static_cast<XembedIcon*>(self);
    // gtk_status_icon_position_menu places the menu next to the icon passed as its data.
    gtk_menu_popup(GTK_MENU(me->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  }
};

// StatusNotifierItem ------------------------------------------------------------------------------

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  // Parsed once and kept for the life of the process.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  // The interface lives inside the static node, so the pointer stays valid for the whole process.
  return g_dbus_node_info_lookup_interface(node, kItemInterface);
}

// Pixels for the bus: ARGB32, most significant byte first.
std::vector<std::uint8_t> to_argb(const TrayImage& img) {
  // The output is the same size as the input, and each 4-byte pixel moves its alpha to the front:
  // RGBA 10 20 30 FF becomes FF 10 20 30. A trailing partial pixel stays zero.
  std::vector<std::uint8_t> out(img.rgba.size());
  for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    out[i] = img.rgba[i + 3];
    out[i + 1] = img.rgba[i];
    out[i + 2] = img.rgba[i + 1];
    out[i + 3] = img.rgba[i + 2];
  }
  return out;
}

// dbusmenu labels mark mnemonics with "_": our texts are shown as they are.
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Each underscore is doubled, e.g. "Save_As" becomes "Save__As", so no letter is taken as a
    // mnemonic.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Any failed call, a timeout included, answers false, so a bus that does not reply counts as
// having no owner.
bool name_has_owner(GDBusConnection* conn, const char* name, int timeout_ms = 5000) {
  GVariant* r = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

// Takes "org.kde.StatusNotifierItem-<pid>-<n>" for the first n that is free.
Result<std::string> take_item_name(GDBusConnection* conn) {
  // One counter for the process, so two icons in the same process never try the same suffix. The
  // pid keeps names of different processes apart.
  static std::atomic<unsigned> counter{0};
  // At most 32 names are tried. For pid 4242, the first call tries ...-4242-1, then -2, and the
  // next icon continues from there.
  for (int attempt = 0; attempt < 32; ++attempt) {
    const std::string name =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    // A failed call ends the search. Only a name that is already taken moves on to the next
    // number.
    if (!r) {
      Error e("Could not take a bus name for the tray icon: " + gerror_text(err));
      g_error_free(err);
      return e;
    }
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    // 1 is the primary-owner reply. With do-not-queue, any other reply means the name is owned
    // elsewhere, so the next number is tried.
    if (code == 1) return name;  // primary owner
  }
  return Error("Could not take a bus name for the tray icon: every name tried is taken");
}

class SniIcon final : public IconBase {
 public:
  // argb_ is converted once here from opt_, which the base has already set. Every IconPixmap read
  // then sends the same bytes.
  SniIcon(TrayOptions options, GDBusConnection* conn)
      : IconBase(std::move(options)), conn_(conn), cancel_(g_cancellable_new()), argb_(to_argb(opt_.icon)) {}

  static Result<std::unique_ptr<TrayIcon>> create(TrayOptions options, GDBusConnection* conn) {
    // The icon owns conn from here on, so an early return releases it through the destructor.
    auto me = std::make_unique<SniIcon>(std::move(options), conn);
    auto name = take_item_name(conn);
    if (!name) return name.error();
    me->name_ = std::move(*name);

    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    GError* err = nullptr;
    // Exported before any watcher hears of the name, so a host that reads the properties at once
    // finds the object.
    me->object_id_ = g_dbus_connection_register_object(conn, kStatusNotifierItemPath, item_interface(), &vtable,
                                                       me.get(), nullptr, &err);
    if (!me->object_id_) {
      Error e("Could not export the tray icon on the session bus: " + gerror_text(err));
      g_error_free(err);
      return e;
    }

    // The menu is served at kTrayMenuPath, which the Menu property names.
    me->server_ = dbusmenu_server_new(kTrayMenuPath);
    me->root_ = dbusmenu_menuitem_new();
    for (const auto& item : me->opt_.menu) {
      DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item.text).c_str());
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      g_object_set_data_full(G_OBJECT(mi), kIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item), me.get());
      dbusmenu_menuitem_child_append(me->root_, mi);
      // items_ holds the reference from dbusmenu_menuitem_new, and the root keeps the item as its
      // child. The destructor disconnects each item and drops that reference.
      me->items_.push_back(mi);
    }
    dbusmenu_server_set_root(me->server_, me->root_);

    // Registers now if a watcher is there, and again each time one (re)appears.
    me->watch_id_ = g_bus_watch_name_on_connection(conn, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   on_watcher, nullptr, me.get(), nullptr);
    return std::unique_ptr<TrayIcon>(std::move(me));
  }

  ~SniIcon() override {
    // Cancelled first, so a pending registration ends with CANCELLED, which on_registered does not
    // log.
    g_cancellable_cancel(cancel_);
    // Unwatching stops further on_watcher calls that would carry a pointer to this icon.
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (object_id_) g_dbus_connection_unregister_object(conn_, object_id_);
    for (auto* mi : items_) {
      g_signal_handlers_disconnect_by_data(mi, this);
      g_object_unref(mi);
    }
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    // The name is released without waiting for an answer, since no callback is given.
    if (!name_.empty()) {
      g_dbus_connection_call(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                             nullptr, nullptr, nullptr);
    }
    g_object_unref(cancel_);
    // Drops the connection reference handed over by LinuxTray::build.
    g_object_unref(conn_);
  }

  std::string_view host() const override { return "status_notifier"; }
  const std::string& bus_name() const { return name_; }

 private:
  static void on_watcher(GDBusConnection* conn, const gchar*, const gchar*, gpointer self) {
    auto* me = static_cast<SniIcon*>(self);
    // Runs at watch start when a watcher is already there and again each time one appears. The
    // call is cancelled together with the icon.
    g_dbus_connection_call(conn, kStatusNotifierWatcher, kWatcherPath, kStatusNotifierWatcher,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", me->name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, me->cancel_, on_registered, nullptr);
  }

  static void on_registered(GObject* source, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (r) {
      g_variant_unref(r);
      return;
    }
    // Cancellation only comes from the destructor, so it gets no warning.
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      log::warn(log::kPlatform, "The status notifier watcher did not take the tray icon: {}",
                log::esc(gerror_text(err)));
    g_error_free(err);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
    // Every method gets an empty reply first. Only Activate, such as a left click in the host,
    // reaches on_activate.
    const bool activate = g_strcmp0(method, "Activate") == 0;
    // ContextMenu, SecondaryActivate and Scroll do nothing: hosts open the exported menu themselves.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (activate) static_cast<SniIcon*>(self)->activated();
  }

  static GVariant* pixmaps(const std::vector<std::uint8_t>* argb, int w, int h) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    // An empty array when there is no image, as for the overlay and attention pixmaps.
    if (argb && !argb->empty()) {
      g_variant_builder_add_value(
          &b, g_variant_new("(ii@ay)", w, h,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb->data(), argb->size(), 1)));
    }
    return g_variant_builder_end(&b);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                               GError** error, gpointer self) {
    auto* me = static_cast<SniIcon*>(self);
    const std::string_view p = prop;
    const auto& o = me->opt_;
    // Fixed values for the properties this icon never varies. Only Id, Title, IconPixmap and
    // ToolTip come from the options.
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(o.id.c_str());
    if (p == "Title") return g_variant_new_string(o.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "IconPixmap") return pixmaps(&me->argb_, o.icon.width, o.icon.height);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps(nullptr, 0, 0);
    // ToolTip is (icon name, pixmaps, title, text). The tooltip text goes in the title, and the
    // other parts are empty.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr, 0, 0), o.tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kTrayMenuPath);
    // Any name outside the introspected list is answered with UnknownProperty.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", prop);
    return nullptr;
  }

  static void on_menu_item(DbusmenuMenuitem* mi, guint, gpointer self) {
    // self is the icon given at connect time, and the item's stored id goes to on_menu.
    static_cast<SniIcon*>(self)->chosen(static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kIdKey)));
  }

  GDBusConnection* conn_;
  GCancellable* cancel_;
  std::vector<std::uint8_t> argb_;
  std::string name_;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::vector<DbusmenuMenuitem*> items_;
};

// The facility --------------------------------------------------------------------------------------

// An XEmbed tray manager owns the selection "_NET_SYSTEM_TRAY_S<screen>" of the display.
bool tray_manager_present() {
  // Only X11 has such a selection. With no display or a non-X11 one, the answer is false.
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  // For example, screen 0 gives "_NET_SYSTEM_TRAY_S0".
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  return XGetSelectionOwner(dpy, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != 0;
}

class LinuxTray final : public TrayFacility {
 public:
  explicit LinuxTray(TrayHost host) : host_(host) {}
  ~LinuxTray() override {
    if (bus_) g_object_unref(bus_);
  }

  Result<std::unique_ptr<TrayIcon>> create(TrayOptions options) override {
    auto icon = build(std::move(options));
    // Only a built icon is counted, so a failed create leaves the counts unchanged.
    if (icon) static_cast<IconBase&>(**icon).count_in(live_);
    return icon;
  }

  bool host_present() override {
    // An icon is shown only by a host of its own kind.
    if (live_->xembed > 0 || live_->status_notifier > 0)
      return (live_->xembed > 0 && tray_manager_present()) || (live_->status_notifier > 0 && watcher_present());
    // With no live icon, the answer follows the requested host: automatic accepts either host,
    // xembed only the tray manager, and status_notifier only the watcher.
    if (host_ != TrayHost::status_notifier && tray_manager_present()) return true;
    return host_ != TrayHost::xembed && watcher_present();
  }

 private:
  Result<std::unique_ptr<TrayIcon>> build(TrayOptions options) {
    if (auto st = check_tray_options(options); !st) return st.error();
    if (options.id.empty()) {
      const char* prg = g_get_prgname();
      // An empty id becomes the program name, or "tray-icon" when there is none. The id names the
      // X window and fills the Id property.
      options.id = prg && *prg ? prg : "tray-icon";
    }
    // An XEmbed request never touches the session bus.
    if (host_ == TrayHost::xembed) return XembedIcon::create(std::move(options));

    GError* err = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!conn) {
      const std::string why = gerror_text(err);
      g_error_free(err);
      // An explicit status_notifier request fails without a bus, while automatic falls back to the
      // XEmbed tray.
      if (host_ == TrayHost::status_notifier) return Error("No session bus for the tray icon: " + why);
      log::debug(log::kPlatform, "No session bus ({}): the tray icon goes to the XEmbed tray", log::esc(why));
      return XembedIcon::create(std::move(options));
    }
    // Automatic takes the StatusNotifierItem only if a watcher owns its name at creation.
    // Otherwise the connection is released and XEmbed is used.
    if (host_ == TrayHost::automatic && !name_has_owner(conn, kStatusNotifierWatcher)) {
      g_object_unref(conn);
      log::debug(log::kPlatform, "No status notifier watcher: the tray icon goes to the XEmbed tray");
      return XembedIcon::create(std::move(options));
    }
    return SniIcon::create(std::move(options), conn);  // owns conn from here
  }

  bool watcher_present() {
    // Connected on first use and kept. A failed connection is tried again at the next question.
    if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Asked while the user waits for a window to close: a bus that does not answer soon counts as none.
    return bus_ && name_has_owner(bus_, kStatusNotifierWatcher, 1000);
  }

  TrayHost host_;
  GDBusConnection* bus_ = nullptr;  // kept for the next question
  std::shared_ptr<LiveIcons> live_ = std::make_shared<LiveIcons>();
};

}  // namespace

std::shared_ptr<TrayFacility> make_tray(TrayHost host) {
  return std::make_shared<LinuxTray>(host);
}

std::optional<unsigned long> xembed_window(const TrayIcon& icon) {
  // Empty for a StatusNotifierItem icon or any other kind.
  auto* x = dynamic_cast<const XembedIcon*>(&icon);
  if (!x) return std::nullopt;
  const guint32 id = gtk_status_icon_get_x11_window_id(x->icon_);
  // A window id of 0 is reported as no window.
  if (!id) return std::nullopt;
  return id;
}

bool xembed_embedded(const TrayIcon& icon) {
  auto* x = dynamic_cast<const XembedIcon*>(&icon);
  // True only for an XEmbed icon that a tray has embedded.
  return x && gtk_status_icon_is_embedded(x->icon_);
}

std::string status_notifier_name(const TrayIcon& icon) {
  auto* s = dynamic_cast<const SniIcon*>(&icon);
  // Empty for any icon that is not a StatusNotifierItem.
  return s ? s->bus_name() : std::string();
}

}  // namespace qm::platform::linux_backend

G_GNUC_END_IGNORE_DEPRECATIONS
