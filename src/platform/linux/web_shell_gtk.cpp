/*
 * Runs the program's WebKitGTK windows on the GTK main thread. run initialises GTK and builds one
 * web context with its data store and page scheme. It then creates the configured windows, calls
 * setup and blocks in gtk_main until a posted quit. Other threads reach the loop through post,
 * which queues Jobs on the GLib idle loop; each Job holds the shell's alive token weakly, so it is
 * dropped once the shell is gone. Pages send commands over a script-message bridge: on_message
 * goes to handle_message, which checks the page's origin, parses the message and dispatches it to
 * a plugin handler or a built-in command. Events go out to every window's view.
 */
#include "platform/linux/web_shell_gtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib names that clash with ours.
#undef Status
#undef None

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "platform/builtin_commands.h"
#include "platform/linux/glib_log.h"
#include "platform/linux/page_bridge.h"
#include "platform/linux/page_scheme.h"

namespace qm::platform::linux_gtk {
namespace {

// A queued piece of work and a weak reference to the shell's alive token; once the shell resets
// that token, the work is skipped.
struct Job {
  std::function<void()> fn;
  std::weak_ptr<void> alive;  // the shell that posted it
};

// Called once from the GLib idle loop: every path returns G_SOURCE_REMOVE, so the source goes away
// after this call and GLib then calls free_job. Exceptions are caught here because they must not
// unwind through the C main loop.
gboolean run_job(gpointer p) {
  auto* job = static_cast<Job*>(p);
  if (job->alive.expired()) return G_SOURCE_REMOVE;
  try {
    job->fn();
  } catch (const std::exception& e) {
    log::error(log::kPlatform, "Main-thread task failed: {}", log::esc(e.what()));
  }
  return G_SOURCE_REMOVE;
}

// Destroy notify of the idle source: every Job that post makes is deleted here, whether it ran or
// was skipped.
void free_job(gpointer p) {
  delete static_cast<Job*>(p);
}

}  // namespace

// One window with its web view; main thread only.
class ShellWindow final : public BuiltinWindow {
 public:
  // Back pointer to the owning shell, set in create; the signal callbacks reach its config and
  // command routing through it.
  WebShellGtk::Impl* shell = nullptr;
  std::string label;
  WindowOptions opts;
  // on_destroy sets window and view to null when GTK destroys the widget, so callers test them
  // before use.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Owned reference from webkit_user_content_manager_new, released in destroy_all.
  WebKitUserContentManager* content = nullptr;
  // The first showing uses gtk_widget_show_all so that the web view child is shown too; later
  // showings only show the toplevel.
  bool shown_once = false;
  // Set by load_foreign_html; on_decide_policy clears it when it lets that exact URI through once.
  std::string foreign_uri;  // one navigation let through (tests)
  // WebKitGTK 2.50 can crash the web process that views share when one of them is mapped before
  // that process has committed its page: such a view's window is shown once the page is committed.
  bool shares_process = false;
  // Set on the commit of a load and cleared when the web process ends, so a show after a crash
  // waits for the reloaded page.
  bool page_committed = false;
  // A show request made before the page committed; on_page_committed replays it, and hide cancels
  // it.
  bool show_pending = false;

  const WindowOptions& options() const override { return opts; }

  // A view that shares the web process and has no committed page only records the request and
  // returns.
  void show() override {
    if (shares_process && !page_committed) {
      show_pending = true;
      return;
    }
    if (!shown_once) {
      gtk_widget_show_all(window);
      shown_once = true;
    } else {
      gtk_widget_show(window);
    }
    // Focus is taken only when the window both accepts focus and asks for it, matching the hints
    // set in create.
    if (opts.accept_focus && opts.focus) gtk_window_present(gtk());
  }
  void hide() override {
    // Clearing the pending flag keeps a later commit from showing a window that was hidden in the
    // meantime.
    show_pending = false;
    gtk_widget_hide(window);
  }
  // Called from on_load_changed; a deferred show goes through show again, which now passes the
  // commit check.
  void on_page_committed() {
    page_committed = true;
    if (!show_pending) return;
    show_pending = false;
    show();
  }
  void minimize() override { gtk_window_iconify(gtk()); }
  void toggle_maximize() override {
    if (gtk_window_is_maximized(gtk()))
      gtk_window_unmaximize(gtk());
    else
      gtk_window_maximize(gtk());
  }
  // Starts a window-manager move with button 1 at the pointer's current root position and the time
  // of the event being handled; it fails only when the default seat has no pointer.
  Status start_dragging() override {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Error("No pointer to drag with");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gtk(), 1, x, y, gtk_get_current_event_time());
    return {};
  }
  std::string title() const override {
    const char* t = gtk_window_get_title(gtk());
    return t ? t : "";
  }
  bool is_visible() const override { return gtk_widget_get_visible(window); }
  bool is_maximized() const override { return gtk_window_is_maximized(gtk()); }
  bool is_focused() const override { return gtk_window_is_active(gtk()); }
  int scale_factor() const override { return gtk_widget_get_scale_factor(window); }
  // GTK gives the size in logical pixels; multiplying by the integer scale gives device pixels,
  // e.g. 800x600 at scale 2 gives 1600x1200.
  PixelSize physical_size() const override {
    const int scale = gtk_widget_get_scale_factor(window);
    int width = 0, height = 0;
    gtk_window_get_size(gtk(), &width, &height);
    return {width * scale, height * scale};
  }

 private:
  GtkWindow* gtk() const { return GTK_WINDOW(window); }
};

// The shell's state, and the host that built-in commands are given. The window and plugin maps are
// used only on the main thread; labels mirrors the window keys under labels_mu so that any thread
// can ask whether a label exists.
struct WebShellGtk::Impl final : BuiltinHost {
  WebShellGtk* self = nullptr;
  std::thread::id main_thread;
  // Set in run; until then on_main_thread is false on every thread.
  std::atomic<bool> has_main{false};
  ShellConfig config;
  SharedState shared;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;  // main thread
  std::map<std::string, CommandHandler, std::less<>> plugin_handlers;        // main thread
  mutable std::mutex labels_mu;
  std::set<std::string, std::less<>> labels;
  // Written by the job that quit posts and returned by run once gtk_main ends.
  int exit_code = 0;
  // Counter behind next_listener_id; it starts at 1 and goes up by one on each call.
  int next_listener = 1;
  // Lifetime token that posted Jobs hold weakly; the destructor resets it so that queued work
  // finds it expired.
  std::shared_ptr<void> alive = std::make_shared<int>(0);

  // Looks up by string_view without building a string, through the transparent std::less<>
  // comparator.
  ShellWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // ---- what the built-in commands reach

  WebShell& shell() override { return *self; }
  const ShellConfig& shell_config() const override { return config; }
  // Built from the WebKitGTK library the program runs against, e.g. major 2, minor 44, micro 1
  // gives "2.44.1".
  std::string engine_version() const override {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }
  int next_listener_id() override { return next_listener++; }

  // ---- navigation

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer user) {
    auto* w = static_cast<ShellWindow*>(user);
    // Response decisions are left to the engine's default handling by returning FALSE.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view u = uri ? uri : "";
    // Only navigation actions can be allowed; new-window requests and any other type fall through
    // to the refusal below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // Pages served by the program are always allowed.
      if (is_our_page(u)) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      // The one-time allowance from load_foreign_html: it is cleared on first use, so a second
      // navigation to the same URI is refused.
      if (!w->foreign_uri.empty() && u == w->foreign_uri) {
        w->foreign_uri.clear();
        webkit_policy_decision_use(decision);
        return TRUE;
      }
    }
    log::info(log::kPlatform, "Refused navigation of window {} to {}", w->label, log::esc(u));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Returning no widget refuses every request from a page to open a new window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Returning FALSE keeps the default menu over editable content, where copy and paste need it;
  // everywhere else TRUE suppresses the menu.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer user) {
    auto* w = static_cast<ShellWindow*>(user);
    log::error(log::kPlatform, "Web process of window {} ended (reason {})", w->label, static_cast<int>(reason));
    // The page is gone with its listeners: load it again (in a new process).
    w->page_committed = false;
    // A termination requested through the API is not followed by a reload; every other reason
    // reloads the page.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellWindow*>(user)->on_page_committed();
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer user) {
    // A close request hides the window, or minimizes it where the program asks for that; either
    // way it stays available to be shown again.
    auto* w = static_cast<ShellWindow*>(user);
    // Without a close_action callback the window is hidden.
    const auto& ask = w->shell->config.close_action;
    if (ask && ask(w->label) == CloseAction::minimize)
      gtk_window_iconify(GTK_WINDOW(widget));
    else
      gtk_widget_hide(widget);
    // TRUE stops GTK's default handler, which would destroy the window.
    return TRUE;
  }

  // ---- commands

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                             gpointer user) {
    auto* w = static_cast<ShellWindow*>(user);
    // The reply wraps the engine's message reply, so the handler may answer later; returning TRUE
    // tells WebKit that the reply will be sent through it.
    CommandReply reply = make_page_reply(*w->shell->self, value, message_reply);
    // No exception may unwind into the engine's frames.
    try {
      w->shell->handle_message(*w, value, reply);
    } catch (const std::exception& e) {
      log::error(log::kPlatform, "Command of window {} failed: {}", w->label, log::esc(e.what()));
      // The page still gets an answer when a handler throws, with a generic text rather than the
      // exception's.
      reply(Error("The command failed"));
    }
    return TRUE;
  }

  void handle_message(ShellWindow& w, JSCValue* value, const CommandReply& reply) {
    // Only pages the program serves reach native code.
    const char* uri = webkit_web_view_get_uri(w.view);
    // The check uses the view's current URI, not anything the message says about itself; a view
    // with no URI is refused as well.
    if (!uri || !is_our_page(uri)) {
      log::warn(log::kPlatform, "Refused a command from a page that is not ours: {}", log::esc(uri ? uri : ""));
      return reply(Error(kForeignPageRefusal));
    }
    // A message that fails to parse is answered with the parse error and never reaches a handler.
    auto call = parse_page_message(w.label, read_page_message(value));
    if (!call) return reply(call.error());
    dispatch(call.value(), reply);
  }

  void dispatch(const CommandCall& call, CommandReply reply) {
    // route_command is given two lookups: the first returns the plugin handler registered under a
    // name, or an empty handler when there is none; the second runs a built-in command.
    route_command(
        config, call, std::move(reply),
        [this](const std::string& name) {
          auto it = plugin_handlers.find(name);
          return it != plugin_handlers.end() ? it->second : CommandHandler{};
        },
        [this](const CommandCall& c, CommandReply r) {
          // A built-in command gets its window only while that GTK window still exists; an unknown
          // or destroyed label gives null.
          ShellWindow* w = find(c.window);
          run_builtin(*this, w && w->window ? w : nullptr, c, std::move(r));
        });
  }

  // ---- windows

  static void on_destroy(GtkWidget*, gpointer user) {
    // The ShellWindow stays in the map after its widget is destroyed; nulling the pointers is what
    // makes later calls skip it.
    auto* w = static_cast<ShellWindow*>(user);
    w->window = nullptr;
    w->view = nullptr;
  }

  // Fails before any widget exists when the label is empty or already used, or when run has not
  // built the context yet.
  Status create(const WindowOptions& o) {
    if (o.label.empty()) return Error("A window needs a label");
    if (find(o.label)) return Error("a window with the label \"" + o.label + "\" already exists");
    if (!context) return Error("the shell is not running");
    auto w = std::make_unique<ShellWindow>();
    w->shell = this;
    w->label = o.label;
    w->opts = o;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(win);
    // Only --disable-lcd-text is understood; every other browser argument is logged and ignored.
    for (const auto& arg : o.browser_args) {
      if (arg == "--disable-lcd-text") {
        // Grayscale instead of subpixel text; the web view takes the screen's font settings.
        g_object_set(gtk_settings_get_for_screen(gtk_widget_get_screen(win)), "gtk-xft-rgba", "none", nullptr);
      } else {
        log::debug(log::kPlatform, "Browser argument {} has no equivalent here", log::esc(arg));
      }
    }
    gtk_window_set_title(gw, o.title.c_str());
    if (o.transparent) {
      // An RGBA visual lets the window's pixels be transparent; on a screen without one the window
      // keeps its default visual but still paints its own background.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
        gtk_widget_set_visual(win, visual);
      gtk_widget_set_app_paintable(win, TRUE);
    }
    gtk_window_set_decorated(gw, o.decorations);
    gtk_window_set_resizable(gw, o.resizable);
    gtk_window_set_default_size(gw, o.width, o.height);
    // Size hints are set only when a minimum is given; a missing axis counts as 0.
    if (o.min_width || o.min_height) {
      GdkGeometry g{};
      g.min_width = o.min_width.value_or(0);
      g.min_height = o.min_height.value_or(0);
      gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_keep_above(gw, o.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, o.skip_taskbar);
    // Skipping the taskbar also keeps the window out of pagers.
    gtk_window_set_skip_pager_hint(gw, o.skip_taskbar);
    gtk_window_set_accept_focus(gw, o.accept_focus);
    gtk_window_set_focus_on_map(gw, o.accept_focus && o.focus);
    // A window that never takes focus is given the notification type for the window manager.
    if (!o.accept_focus) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    // Centering wins over an explicit position when both are given.
    if (o.center)
      gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    else if (o.position)
      gtk_window_move(gw, o.position->x, o.position->y);

    // Each page keeps its own content manager and bridge; every view after the first is related to
    // one already there, so that a single web process serves all of them.
    WebKitWebView* related = nullptr;
    // Keeps the last window in label order that still has a view; any of them would do, since they
    // all share one process.
    for (auto& [other_label, other] : windows)
      if (other->view) related = other->view;
    w->content = webkit_user_content_manager_new();
    // The bridge is connected to this window's own content manager with the ShellWindow as
    // callback data, which is how on_message knows the sending window.
    open_bridge(w->content, G_CALLBACK(on_message), w.get());
    // A related view takes its context from the view it is related to.
    w->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                     "user-content-manager", w->content, nullptr))
                      : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                     "user-content-manager", w->content, nullptr));
    // Developer tools, windows opened by script and swipe navigation are all turned off.
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Drawn without GL: the pages are small and mostly still, and a GL context (a software one
    // on machines without a GPU) costs the web process well over 100 MiB. Without accelerated
    // compositing a frame also redraws only what changed on the page; composited, the GTK 3 view
    // redraws its whole area for every frame of the page.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A clear background lets the transparent window show through where the page draws nothing.
    if (o.transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    // For a window that cannot be resized, the view asks for the full width and height, so the
    // window cannot be made smaller than the page area.
    if (!o.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), o.width, o.height);
    // Without a drop target the view does not take dragged data.
    if (!o.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(w->view));
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    // Only a view related to an earlier one defers its first show until its page commits.
    w->shares_process = related != nullptr;
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    // delete-event hides or minimizes; destroy fires only when the widget is actually destroyed,
    // as in destroy_all.
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());
    w->window = win;

    std::string page = o.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    webkit_web_view_load_uri(w->view, (std::string(kOrigin) + "/" + page).c_str());

    // The reference is taken before the unique_ptr moves into the map; the ShellWindow itself
    // stays where it is.
    ShellWindow& ref = *w;
    windows.emplace(o.label, std::move(w));
    {
      std::lock_guard lock(labels_mu);
      labels.insert(o.label);
    }
    // Shown only after it is registered, so has_window already reports it.
    if (o.visible) ref.show();
    return {};
  }

  // Destroying each widget runs on_destroy, which nulls its pointers before clear frees the
  // ShellWindow objects.
  void destroy_all() {
    for (auto& [label, w] : windows) {
      if (w->window) gtk_widget_destroy(w->window);
      if (w->content) g_object_unref(w->content);
    }
    windows.clear();
    std::lock_guard lock(labels_mu);
    labels.clear();
  }

  // ---- events

  void deliver(const std::string& name, const std::string& payload) {
    for (auto& [label, w] : windows)
      if (w->view) deliver_event(w->view, name, payload);
  }
};

// The Impl keeps a back pointer so that built-in commands can be handed the WebShell interface.
WebShellGtk::WebShellGtk() : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
}

// Widgets are torn down only on the GTK thread; from any other thread they are left, while the web
// context reference is released either way.
WebShellGtk::~WebShellGtk() {
  impl_->alive.reset();  // work still queued for this shell is dropped
  if (on_main_thread()) impl_->destroy_all();
  if (impl_->context) g_object_unref(impl_->context);
}

bool WebShellGtk::on_main_thread() const {
  // has_main is checked first, so a shell that never ran reports false on every thread.
  return impl_->has_main.load() && std::this_thread::get_id() == impl_->main_thread;
}

// Callable from any thread: the work runs once, on the thread running the GLib default main loop,
// at default priority.
void WebShellGtk::post(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_job, new Job{std::move(work), impl_->alive}, &free_job);
}

// Blocks until quit; the calling thread becomes the main thread that on_main_thread checks.
Result<int> WebShellGtk::run(ShellConfig config) {
  auto& m = *impl_;
  m.main_thread = std::this_thread::get_id();
  m.has_main = true;
  route_glib_log();
  // The program name is settled by the first run in the process only: if that run has no
  // identifier, later runs set none either.
  static std::once_flag name_once;
  std::call_once(name_once, [&] {
    if (!config.app_identifier.empty()) g_set_prgname(config.app_identifier.c_str());
  });
  if (!gtk_init_check(nullptr, nullptr)) return Error("The display cannot be opened");
  m.config = std::move(config);

  WebKitWebsiteDataManager* data = nullptr;
  // Without an identifier website data is kept in memory only; with one it lives under the user
  // data and cache directories, e.g. identifier "app" gives <data dir>/app/webview.
  if (m.config.app_identifier.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    gchar* base = g_build_filename(g_get_user_data_dir(), m.config.app_identifier.c_str(), "webview", nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), m.config.app_identifier.c_str(), "webview", nullptr);
    data = webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, nullptr);
    g_free(base);
    g_free(cache);
  }
  // A context left from an earlier run is released before a new one replaces it.
  if (m.context) g_object_unref(m.context);
  m.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  // The context holds its own reference to the data manager, so this one is released.
  g_object_unref(data);
  // Our pages come from memory: no page cache and the smallest resource caches.
  webkit_web_context_set_cache_model(m.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(m.context, &m.config.assets);

  const auto& icon = m.config.icon_rgba;
  // The icon is used only when its byte count matches width times height times 4, e.g. 32x32 needs
  // 4096 bytes; any other size is ignored without a message.
  if (m.config.icon_width > 0 && m.config.icon_height > 0 &&
      icon.size() == static_cast<std::size_t>(m.config.icon_width) * m.config.icon_height * 4) {
    // The pixbuf reads the config's bytes in place with no free function, so those bytes must stay
    // alive while GTK uses the default icon.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, m.config.icon_width,
                                                 m.config.icon_height, m.config.icon_width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  // One failed window destroys every window made so far and ends run with an error that names the
  // label.
  for (const auto& w : m.config.windows) {
    if (Status s = m.create(w); !s) {
      m.destroy_all();
      return Error("Failed to create window " + w.label + ": " + s.error().text(), s.error());
    }
  }
  if (m.config.setup) {
    Status s = m.config.setup(*this);
    if (!s) {
      m.destroy_all();
      return s.error();
    }
  }
  // Reset so that a code from a previous run is not returned again.
  m.exit_code = 0;
  gtk_main();
  m.destroy_all();
  // Let the destroyed views finish their asynchronous teardown before another run.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return m.exit_code;
}

void WebShellGtk::quit(int code) {
  // Posted so that quit works from any thread; the code is stored first, and gtk_main_quit is
  // called only while gtk_main is running.
  post([this, code] {
    impl_->exit_code = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

Status WebShellGtk::create_window(const WindowOptions& options) {
  // Windows are created only on the main thread; from any other thread this returns an error.
  if (!on_main_thread()) return Error("windows are created on the main thread");
  return impl_->create(options);
}

Status WebShellGtk::focus_window(std::string_view label) {
  // The label check uses the mutex-guarded set, so it works from any thread; the window may be
  // gone by the time the posted job runs, which the job checks again.
  if (!has_window(label)) return Error("window not found");
  post([this, l = std::string(label)] {
    if (ShellWindow* w = impl_->find(l); w && w->window) {
      w->show();
      gtk_window_present(GTK_WINDOW(w->window));
    }
  });
  return {};
}

std::optional<MonitorSize> WebShellGtk::primary_monitor() {
  // Answers only on the main thread; off it, or without a display or any monitor, it gives
  // nullopt. The size is the monitor geometry in logical pixels.
  if (!on_main_thread()) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* mon = gdk_display_get_primary_monitor(display);
  // No monitor marked primary (a bare X server): the first one is.
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_geometry(mon, &r);
  return MonitorSize{r.width, r.height};
}

void WebShellGtk::register_plugin_command(std::string key, CommandHandler handler) {
  // On the main thread the handler is stored at once; from other threads it is posted, so a
  // command that arrives before the job runs does not find it yet.
  if (on_main_thread()) {
    impl_->plugin_handlers[key] = std::move(handler);
    return;
  }
  post([this, key = std::move(key), handler = std::move(handler)]() mutable {
    impl_->plugin_handlers[key] = std::move(handler);
  });
}

Status WebShellGtk::emit_all(std::string_view event, const nlohmann::json& payload) {
  // The name is checked as UTF-8 and the payload serialised on the calling thread, before the
  // delivery job is posted.
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr))
    return Error("An event name must be UTF-8 text");
  post([this, name = std::string(event), text = page_json(payload)] { impl_->deliver(name, text); });
  return {};
}

Status WebShellGtk::emit_via(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  // The label must exist, but the event still goes to every window through emit_all.
  if (!has_window(label)) return Error("window not found");
  return emit_all(event, payload);
}

SharedState& WebShellGtk::shared_state() {
  return impl_->shared;
}

bool WebShellGtk::has_window(std::string_view label) {
  std::lock_guard lock(impl_->labels_mu);
  return impl_->labels.count(label) > 0;
}

Status WebShellGtk::show_window(std::string_view label) {
  // Same pattern as focus_window: checked now from any thread, then looked up again when the job
  // runs.
  if (!has_window(label)) return Error("window not found");
  post([this, l = std::string(label)] {
    if (ShellWindow* w = impl_->find(l); w && w->window) w->show();
  });
  return {};
}

Status WebShellGtk::hide_window(std::string_view label) {
  // Same pattern as show_window, ending in hide, which also cancels a deferred show.
  if (!has_window(label)) return Error("window not found");
  post([this, l = std::string(label)] {
    if (ShellWindow* w = impl_->find(l); w && w->window) w->hide();
  });
  return {};
}

std::optional<unsigned long> WebShellGtk::x11_window_id(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  // Gives nullopt before the window is realised or when GDK is not running on X11.
  if (!w || !w->window) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  return gdk_x11_window_get_xid(gw);
}

std::string WebShellGtk::current_uri(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  // Empty when the label is unknown, the window was destroyed, or the view has no URI yet.
  const char* uri = w && w->view ? webkit_web_view_get_uri(w->view) : nullptr;
  return uri ? uri : "";
}

std::string WebShellGtk::page_title(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  // Empty under the same conditions, or while the page has no title.
  const char* t = w && w->view ? webkit_web_view_get_title(w->view) : nullptr;
  return t ? t : "";
}

bool WebShellGtk::is_visible(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  return w && w->window && gtk_widget_get_visible(w->window);
}

void WebShellGtk::evaluate(std::string_view label, const std::string& script,
                           std::function<void(Result<std::string>)> done) {
  // done is called in every case: at once when the window or its view is missing, otherwise from
  // finish on the main loop.
  ShellWindow* w = impl_->find(label);
  if (!w || !w->view) {
    done(Error("window not found"));
    return;
  }
  using Done = std::function<void(Result<std::string>)>;
  auto finish = [](GObject* source, GAsyncResult* result, gpointer user) {
    // The callback was moved to the heap for the async call; owning it here frees it on both
    // paths.
    std::unique_ptr<Done> cb(static_cast<Done*>(user));
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (!value) {
      std::string text = err && err->message ? err->message : "evaluation failed";
      if (err) g_error_free(err);
      (*cb)(Error(std::move(text)));
      return;
    }
    // An undefined result, or one with no JSON form, is reported as "null"; otherwise the JSON
    // text, e.g. a body returning 1+1 gives "2".
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
      if (char* j = jsc_value_to_json(value, 0)) {
        json = j;
        g_free(j);
      }
    }
    g_object_unref(value);
    (*cb)(std::move(json));
  };
  // WebKit runs the script as a function body, with no arguments, world or cancellable.
  webkit_web_view_call_async_javascript_function(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                 nullptr, nullptr, nullptr, finish, new Done(std::move(done)));
}

// Loads HTML under base_uri and lets one navigation to that URI pass on_decide_policy;
// handle_message still refuses commands from it unless the URI is one of ours.
Status WebShellGtk::load_foreign_html(std::string_view label, const std::string& html, const std::string& base_uri) {
  ShellWindow* w = impl_->find(label);
  if (!w || !w->view) return Error("window not found");
  w->foreign_uri = base_uri;
  webkit_web_view_load_html(w->view, html.c_str(), base_uri.c_str());
  return {};
}

}  // namespace qm::platform::linux_gtk
