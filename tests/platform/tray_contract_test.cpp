// One contract, three notification areas: the in-memory one; the XEmbed icon under `trayer`,
// clicked with xdotool; the StatusNotifierItem under a watcher of the test's own on a bus of its
// own, driven over D-Bus as a panel would.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/platform_rig.h"
#include "fixtures/run_command.h"
#include "fixtures/test_dir.h"
#include "platform/fake/fake_tray.h"
#include "platform/linux/tray_linux.h"
#include "platform/tray.h"
#include "platform/tray_watcher.h"
#include "system/tray.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef None
#undef Status

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::platform::CloseAction;
using qm::platform::TrayFacility;
using qm::platform::TrayIcon;
using qm::platform::TrayImage;
using qm::platform::TrayOptions;
using qm::platform::linux_backend::TrayHost;
using Lines = std::vector<std::string>;
using qm::testing::call;
using qm::testing::name_has_owner;
using qm::testing::new_bus_connection;
using qm::testing::pump_for;
using qm::testing::pump_until;
using qm::testing::TestWatcher;

// The bus and the display of this test program ----------------------------------------------------

qm::testing::TestDir* g_dir = nullptr;

// In a child before exec: ends with this program, writes to a log file of its own.
void child_setup(const char* log_name) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int fd = ::open((*g_dir / log_name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
}
pid_t g_bus_pid = 0;
bool g_gtk = false;

class TrayEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = new qm::testing::TestDir("tray");
    const std::string bus = (*g_dir / "bus").string();
    g_bus_pid = ::fork();
    if (g_bus_pid == 0) {
      child_setup("dbus.log");
      const std::string address = "--address=unix:path=" + bus;
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr);
      ::_exit(127);
    }
    (void)qm::testing::eventually([&] { return fs::exists(bus); }, 10s, 10ms);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const char* display = std::getenv("DISPLAY");
    g_gtk = display && *display && gtk_init_check(nullptr, nullptr);
  }
  void TearDown() override {
    if (g_bus_pid > 0) {
      ::kill(g_bus_pid, SIGTERM);
      ::waitpid(g_bus_pid, nullptr, 0);
    }
    delete g_dir;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TrayEnv);

using qm::testing::sh;

// The tray hosts ------------------------------------------------------------------------------------

// How a test sees and uses the icon through each host.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string skip_reason() { return ""; }
  virtual std::shared_ptr<TrayFacility> facility() = 0;
  // Waits until the host shows the icon, and remembers it for removed().
  virtual void wait_shown(TrayIcon& icon) = 0;
  virtual std::string tooltip() = 0;
  // The host's copy of the image matches it (the colour of its middle pixel, at least).
  virtual void check_image(const TrayImage& image) = 0;
  virtual bool reports_press() { return true; }
  virtual void press_left() = 0;
  virtual void release_left() = 0;
  // Over the icon, the inputs other than the left button's release that the host reports.
  virtual Lines other_inputs() = 0;
  virtual void give(const std::string& input) = 0;
  virtual bool menu_open() { return false; }
  // The right button goes down over the icon: the texts of the menu that opens.
  virtual Lines open_menu() = 0;
  virtual void choose(const std::string& text) = 0;
  // The icon dropped: the host no longer has it.
  virtual bool removed() = 0;
  // The notification area goes away, or comes (back).
  virtual void set_host(bool present) = 0;
};

class FakeDriver final : public Driver {
 public:
  std::shared_ptr<TrayFacility> facility() override { return fake_; }
  void wait_shown(TrayIcon&) override { ASSERT_TRUE(fake_->shown()); }
  std::string tooltip() override { return fake_->tooltip(); }
  void check_image(const TrayImage& image) override {
    EXPECT_EQ(fake_->image().rgba, image.rgba);
    EXPECT_EQ(fake_->image().width, image.width);
  }
  void press_left() override { fake_->press_left(); }
  void release_left() override { fake_->release_left(); }
  Lines other_inputs() override { return {"left press", "other click"}; }
  void give(const std::string& input) override {
    if (input == "left press")
      fake_->press_left();
    else
      fake_->other_click();
  }
  Lines open_menu() override { return fake_->open_menu(); }
  void choose(const std::string& text) override { EXPECT_TRUE(fake_->choose(text)); }
  bool removed() override { return !fake_->shown(); }
  void set_host(bool present) override { fake_->set_host_present(present); }

 private:
  std::shared_ptr<qm::platform::fake::FakeTray> fake_ = std::make_shared<qm::platform::fake::FakeTray>();
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> x_geometry(unsigned long window) {
  auto [out, rc] = qm::testing::run("xwininfo -id " + std::to_string(window) + " 2>/dev/null");
  if (rc != 0) return std::nullopt;
  Geometry g;
  auto field = [&](const std::string& key) {
    auto at = out.find(key);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size());
  };
  g.x = field("Absolute upper-left X:");
  g.y = field("Absolute upper-left Y:");
  g.width = field("Width:");
  g.height = field("Height:");
  if (out.find("Map State: IsViewable") == std::string::npos) return std::nullopt;
  return g;
}

// Every widget below w, depth first.
void walk(GtkWidget* w, const std::function<void(GtkWidget*)>& f) {
  f(w);
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l; l = l->next) walk(GTK_WIDGET(l->data), f);
    g_list_free(kids);
  }
}

// The popup menu open on the screen, if any.
GtkWidget* visible_menu() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* top = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(top)) continue;
    walk(top, [&](GtkWidget* w) {
      if (!found && GTK_IS_MENU(w) && gtk_widget_get_mapped(w)) found = w;
    });
  }
  g_list_free(tops);
  return found;
}

// The text a menu item shows: its label's, without the marks of a mnemonic.
std::string shown_text(GtkWidget* item) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

class XembedDriver final : public Driver {
 public:
  XembedDriver() {
    if (!g_gtk) return;
    start_trayer();
    has_tray_ = tray_owned();
  }
  ~XembedDriver() override {
    if (button3_down_) sh("xdotool mouseup 3");
    stop_trayer();
  }
  void set_host(bool present) override {
    if (present) {
      start_trayer();
      ASSERT_TRUE(tray_owned()) << "trayer did not start again";
    } else {
      stop_trayer();
    }
  }
  std::string skip_reason() override {
    if (!g_gtk) return "no display";
    return has_tray_ ? "" : "trayer did not start";
  }
  std::shared_ptr<TrayFacility> facility() override { return qm::platform::linux_backend::make_tray(TrayHost::xembed); }

  void wait_shown(TrayIcon& icon) override {
    ASSERT_TRUE(pump_until(
        [&] {
          auto w = qm::platform::linux_backend::xembed_window(icon);
          if (!w || !qm::platform::linux_backend::xembed_embedded(icon)) return false;
          auto g = x_geometry(*w);
          if (!g || g->width < 8 || g->height < 8) return false;
          window_ = *w;
          geo_ = *g;
          return true;
        },
        10s))
        << "trayer did not embed the icon";
  }

  // Hovers until GTK shows the tooltip. A busy machine can lose the first motion or resize the
  // icon while it is still settling, so the pointer is moved again (a pixel aside) now and then.
  std::string tooltip() override {
    std::string text;
    auto shown = [&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        GtkWidget* top = GTK_WIDGET(l->data);
        if (!gtk_widget_get_mapped(top) || std::string(G_OBJECT_TYPE_NAME(top)) != "GtkTooltipWindow") continue;
        walk(top, [&](GtkWidget* w) {
          if (GTK_IS_LABEL(w) && text.empty()) text = gtk_label_get_text(GTK_LABEL(w));
        });
      }
      g_list_free(tops);
      return !text.empty();
    };
    for (int attempt = 0; attempt < 8 && text.empty(); ++attempt) {
      if (auto g = x_geometry(window_)) geo_ = *g;
      point_at(geo_.width / 2 + attempt % 2, geo_.height / 2);
      pump_until(shown, 1500ms);
    }
    sh("xdotool mousemove 640 600");  // away, so that the tooltip closes
    return text;
  }

  void check_image(const TrayImage& image) override {
    const auto at = (static_cast<std::size_t>(image.height / 2) * image.width + image.width / 2) * 4;
    char want[32];
    std::snprintf(want, sizeof want, "%d,%d,%d", image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]);
    auto [out, rc] = qm::testing::run("import -window " + std::to_string(window_) + " -format '%[pixel:p{" +
                                      std::to_string(geo_.width / 2) + "," + std::to_string(geo_.height / 2) +
                                      "}]' info: 2>/dev/null");
    ASSERT_EQ(rc, 0);
    EXPECT_NE(out.find(want), std::string::npos) << out << " is not " << want;
  }

  void press_left() override { ASSERT_TRUE(sh(point_cmd(geo_.width / 2, geo_.height / 2) + " mousedown 1")); }
  void release_left() override { ASSERT_TRUE(sh("xdotool mouseup 1")); }
  // The right button opens the menu, and the left press is let go over the icon: their own cases.
  Lines other_inputs() override { return {"click 2", "mousedown 2", "click 4", "click 5", "click 8", "click 9"}; }
  void give(const std::string& input) override {
    ASSERT_TRUE(sh(point_cmd(geo_.width / 2, geo_.height / 2) + " " + input));
    pump_for(200ms);
    // A button left down is let go away from the icon.
    if (input.rfind("mousedown ", 0) == 0) {
      ASSERT_TRUE(sh("xdotool mousemove 640 600 mouseup " + input.substr(10)));
    }
  }
  bool menu_open() override {
    pump_for(50ms);
    return visible_menu() != nullptr;
  }

  Lines open_menu() override {
    EXPECT_TRUE(sh(point_cmd(geo_.width / 2, geo_.height / 2) + " mousedown 3"));
    button3_down_ = true;
    Lines texts;
    pump_until([&] { return visible_menu() != nullptr; }, 5s);
    if (GtkWidget* menu = visible_menu()) {
      walk(menu, [&](GtkWidget* w) {
        if (GTK_IS_MENU_ITEM(w)) texts.emplace_back(shown_text(w));
      });
    }
    return texts;
  }

  // Drags onto the item with the right button still down and lets go there, as a user may.
  void choose(const std::string& text) override {
    GtkWidget* menu = visible_menu();
    ASSERT_NE(menu, nullptr);
    GtkWidget* item = nullptr;
    walk(menu, [&](GtkWidget* w) {
      if (GTK_IS_MENU_ITEM(w) && text == shown_text(w)) item = w;
    });
    ASSERT_NE(item, nullptr);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(item), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(item, &a);
    const int x = ox + a.x + a.width / 2, y = oy + a.y + a.height / 2;
    ASSERT_TRUE(sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)));
    pump_for(100ms);
    ASSERT_TRUE(sh("xdotool mouseup 3"));
    button3_down_ = false;
  }

  bool removed() override {
    return pump_until([&] { return !x_geometry(window_); }, 5s);
  }

 private:
  std::string point_cmd(int x, int y) {
    return "xdotool mousemove " + std::to_string(geo_.x + x) + " " + std::to_string(geo_.y + y);
  }
  void point_at(int x, int y) { sh(point_cmd(x, y)); }

  static bool tray_owned() {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    return XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False)) != 0;
  }
  // Waits until trayer holds the tray selection (10 s at most).
  void start_trayer() {
    trayer_ = ::fork();
    if (trayer_ == 0) {
      child_setup("trayer.log");
      ::execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
               "--SetDockType", "false", "--SetPartialStrut", "false", "--transparent", "false", nullptr);
      ::_exit(127);
    }
    pump_until(tray_owned, 10s);
  }
  void stop_trayer() {
    if (trayer_ > 0) {
      ::kill(trayer_, SIGTERM);
      ::waitpid(trayer_, nullptr, 0);
      trayer_ = 0;
    }
    // Events of the closed tray, for GTK to see before the next test.
    pump_for(100ms);
  }

  pid_t trayer_ = 0;
  bool has_tray_ = false;
  bool button3_down_ = false;
  unsigned long window_ = 0;
  Geometry geo_;
};

// A dbusmenu label as a panel shows it: "_" marks a mnemonic and is not shown, "__" shows one.
std::string shown_label(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      out += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out += '_';
      ++i;
    }
  }
  return out;
}

class SniDriver final : public Driver {
 public:
  SniDriver() { named_ = watcher_.conn() && watcher_.take_name(); }
  ~SniDriver() override {
    if (named_) watcher_.drop_name();
  }
  std::string skip_reason() override { return named_ ? "" : "no bus for the test watcher"; }
  std::shared_ptr<TrayFacility> facility() override {
    return qm::platform::linux_backend::make_tray(TrayHost::status_notifier);
  }

  void wait_shown(TrayIcon& icon) override {
    name_ = qm::platform::linux_backend::status_notifier_name(icon);
    ASSERT_FALSE(name_.empty());
    ASSERT_TRUE(pump_until([&] {
      return std::find(watcher_.items.begin(), watcher_.items.end(), name_) != watcher_.items.end();
    })) << "the item did not register with the watcher";
  }

  GVariant* property(const char* name) {
    GVariant* r =
        call(watcher_.conn(), name_, qm::platform::linux_backend::kStatusNotifierItemPath,
             "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  std::string tooltip() override {
    GVariant* v = property("ToolTip");
    if (!v) return "";
    const gchar* title = nullptr;
    g_variant_get_child(v, 2, "&s", &title);
    std::string out = title;
    g_variant_unref(v);
    return out;
  }

  void check_image(const TrayImage& image) override {
    GVariant* v = property("IconPixmap");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(g_variant_n_children(v), 1u);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(v, 0, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, image.width);
    EXPECT_EQ(h, image.height);
    gsize n = 0;
    const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    ASSERT_EQ(n, image.rgba.size());
    for (std::size_t i = 0; i < n; i += 4) {
      ASSERT_EQ(argb[i], image.rgba[i + 3]) << i;
      ASSERT_EQ(argb[i + 1], image.rgba[i]) << i;
      ASSERT_EQ(argb[i + 2], image.rgba[i + 1]) << i;
      ASSERT_EQ(argb[i + 3], image.rgba[i + 2]) << i;
    }
    g_variant_unref(bytes);
    g_variant_unref(v);
  }

  bool reports_press() override { return false; }  // a panel sends the whole click as Activate
  void press_left() override {}
  // What a panel sends for the middle button, the wheel and the right button.
  Lines other_inputs() override { return {"SecondaryActivate", "Scroll", "ContextMenu"}; }
  void give(const std::string& input) override {
    std::string err;
    GVariant* r =
        call(watcher_.conn(), name_, qm::platform::linux_backend::kStatusNotifierItemPath, "org.kde.StatusNotifierItem",
             input.c_str(), input == "Scroll" ? g_variant_new("(is)", 120, "vertical") : g_variant_new("(ii)", 10, 10),
             &err);
    ASSERT_NE(r, nullptr) << err;
    g_variant_unref(r);
  }
  void release_left() override {
    std::string err;
    GVariant* r = call(watcher_.conn(), name_, qm::platform::linux_backend::kStatusNotifierItemPath,
                       "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10), &err);
    ASSERT_NE(r, nullptr) << err;
    g_variant_unref(r);
  }

  // The menu as a panel reads it: the Menu property, then the dbusmenu layout.
  Lines open_menu() override {
    Lines texts;
    items_.clear();
    GVariant* path = property("Menu");
    if (!path) return texts;
    menu_path_ = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    GVariant* r = nullptr;
    // The menu is exported once the bus connection of the menu server is up.
    pump_until([&] {
      r = call(watcher_.conn(), name_, menu_path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      return r != nullptr;
    });
    if (!r) return texts;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) {
        texts.emplace_back(shown_label(label));
        items_.emplace_back(texts.back(), id);
      }
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return texts;
  }

  void choose(const std::string& text) override {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& p) { return p.first == text; });
    ASSERT_NE(it, items_.end());
    std::string err;
    GVariant* r =
        call(watcher_.conn(), name_, menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
             g_variant_new("(is@vu)", it->second, "clicked", g_variant_new_variant(g_variant_new_int32(0)), 0u), &err);
    ASSERT_NE(r, nullptr) << err;
    g_variant_unref(r);
  }

  bool removed() override {
    return pump_until([&] { return !name_has_owner(watcher_.conn(), name_); });
  }

  void set_host(bool present) override {
    if (present)
      ASSERT_TRUE(watcher_.take_name());
    else
      watcher_.drop_name();
  }

  TestWatcher& watcher() { return watcher_; }
  const std::string& name() const { return name_; }

 private:
  TestWatcher watcher_;
  bool named_ = false;
  std::string name_;
  std::string menu_path_;
  std::vector<std::pair<std::string, gint32>> items_;
};

// The contract -------------------------------------------------------------------------------------

// A solid image with one odd pixel, so that a copy made the wrong way round shows.
TrayImage test_image(int w = 24, int h = 24) {
  TrayImage img;
  img.width = w;
  img.height = h;
  for (int i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), {220, 30, 40, 255});
  img.rgba[0] = 1;
  img.rgba[1] = 2;
  img.rgba[2] = 3;
  img.rgba[3] = 128;
  return img;
}

struct Backend {
  const char* name;
  std::function<std::unique_ptr<Driver>()> make;
};
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

class TrayContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    driver = GetParam().make();
    if (auto why = driver->skip_reason(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    icon.reset();
    pump_for(20ms);
  }

  void show(std::vector<qm::platform::TrayMenuItem> menu = {{"quit", "Exit", true}}) {
    TrayOptions o;
    o.id = "qm-test-tray";
    o.tooltip = "Quillmoran - AI Dictation";
    o.icon = test_image();
    o.menu = std::move(menu);
    o.on_activate = [this] { ++activations; };
    o.on_menu = [this](const std::string& id) { chosen.push_back(id); };
    auto r = driver->facility()->create(std::move(o));
    ASSERT_TRUE(r) << r.error().text();
    icon = std::move(*r);
    driver->wait_shown(*icon);
  }

  std::unique_ptr<Driver> driver;
  std::unique_ptr<TrayIcon> icon;
  int activations = 0;
  Lines chosen;
};

TEST_P(TrayContract, ShownWithItsTooltipAndImage) {
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_EQ(driver->tooltip(), "Quillmoran - AI Dictation");
  driver->check_image(test_image());
}

TEST_P(TrayContract, LeftReleaseActivatesPressAloneDoesNot) {
  ASSERT_NO_FATAL_FAILURE(show());
  if (driver->reports_press()) {
    driver->press_left();
    pump_for(300ms);
    EXPECT_EQ(activations, 0) << "the press alone activated";
  }
  driver->release_left();
  EXPECT_TRUE(pump_until([&] { return activations == 1; }));
  pump_for(100ms);
  EXPECT_EQ(activations, 1);
  EXPECT_FALSE(driver->menu_open()) << "a left click opened the menu";
  // A second click activates again.
  driver->press_left();
  driver->release_left();
  EXPECT_TRUE(pump_until([&] { return activations == 2; }));
  EXPECT_TRUE(chosen.empty());
}

TEST_P(TrayContract, RightClickMenuHoldsExitAndChoosingItReportsItsId) {
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_EQ(driver->open_menu(), Lines{"Exit"});
  driver->choose("Exit");
  EXPECT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, Lines{"quit"});
  EXPECT_EQ(activations, 0);
}

// Only the left button's release counts: a press alone, another button or the wheel does nothing.
TEST_P(TrayContract, NoOtherInputActivates) {
  ASSERT_NO_FATAL_FAILURE(show());
  for (const auto& input : driver->other_inputs()) {
    ASSERT_NO_FATAL_FAILURE(driver->give(input));
    pump_for(200ms);
    EXPECT_EQ(activations, 0) << input;
    activations = 0;
  }
  driver->press_left();
  driver->release_left();
  EXPECT_TRUE(pump_until([&] { return activations == 1; })) << "the left click after them";
  EXPECT_TRUE(chosen.empty());
}

// An underscore in a menu text is shown, not taken for a mnemonic.
TEST_P(TrayContract, MenuTextsAreShownAsTheyRead) {
  const Lines texts = {"Exit", "Save_As", "__init__", "_"};
  std::vector<qm::platform::TrayMenuItem> menu;
  for (std::size_t i = 0; i < texts.size(); ++i) menu.push_back({"item" + std::to_string(i), texts[i], true});
  ASSERT_NO_FATAL_FAILURE(show(menu));
  EXPECT_EQ(driver->open_menu(), texts);
  driver->choose("Save_As");
  EXPECT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, Lines{"item1"});
}

TEST_P(TrayContract, DroppedIconLeavesTheHost) {
  ASSERT_NO_FATAL_FAILURE(show());
  icon.reset();
  EXPECT_TRUE(driver->removed());
}

// Whether an icon would be shown anywhere, asked with and without one. (The icon is dropped before
// the host goes: GTK's XEmbed icon outlives its tray with warnings.)
TEST_P(TrayContract, HostPresentFollowsTheNotificationArea) {
  auto facility = driver->facility();
  EXPECT_TRUE(facility->host_present());
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_TRUE(facility->host_present());
  icon.reset();
  driver->set_host(false);
  EXPECT_TRUE(pump_until([&] { return !facility->host_present(); })) << "the host left";
  ASSERT_NO_FATAL_FAILURE(driver->set_host(true));
  EXPECT_TRUE(pump_until([&] { return facility->host_present(); })) << "the host came back";
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_TRUE(facility->host_present());
}

TEST_P(TrayContract, MalformedImageIsRefused) {
  struct Row {
    int w, h;
    std::size_t bytes;
  };
  for (const Row& r : {Row{0, 0, 0}, Row{24, 24, 24 * 24 * 4 - 1}, Row{24, 24, 24 * 24 * 3}, Row{-1, 4, 0}}) {
    TrayOptions o;
    o.icon.width = r.w;
    o.icon.height = r.h;
    o.icon.rgba.assign(r.bytes, 0xff);
    auto got = driver->facility()->create(std::move(o));
    EXPECT_FALSE(got) << r.w << "x" << r.h << " with " << r.bytes << " bytes";
    if (!got) {
      EXPECT_NE(got.error().text().find("Tray icon image"), std::string::npos) << got.error().text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, TrayContract,
                         ::testing::Values(Backend{"fake", [] { return std::make_unique<FakeDriver>(); }},
                                           Backend{"xembed", [] { return std::make_unique<XembedDriver>(); }},
                                           Backend{"status_notifier", [] { return std::make_unique<SniDriver>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The Linux facility's own behaviour ---------------------------------------------------------------

TrayOptions plain_options() {
  TrayOptions o;
  o.tooltip = "t";
  o.icon = test_image(16, 16);
  o.menu = {{"quit", "Exit", true}};
  return o;
}

// The automatic choice: the status notifier while a watcher is on the bus, else the XEmbed tray.
TEST(LinuxTray, AutomaticHostFollowsTheWatcher) {
  if (!g_gtk) GTEST_SKIP() << "no display";
  auto tray = qm::platform::linux_backend::make_tray();
  {
    SniDriver sni;
    ASSERT_EQ(sni.skip_reason(), "");
    auto r = tray->create(plain_options());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->host(), "status_notifier");
  }
  auto r = tray->create(plain_options());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->host(), "xembed");
}

// The automatic facility counts either notification area; with neither, an icon it builds is
// shown nowhere.
TEST(LinuxTray, AutomaticHostIsPresentWithAWatcherOrATrayManager) {
  if (!g_gtk) GTEST_SKIP() << "no display";
  auto tray = qm::platform::linux_backend::make_tray();
  EXPECT_FALSE(tray->host_present()) << "neither a watcher nor a tray manager runs";
  {
    SniDriver sni;
    ASSERT_EQ(sni.skip_reason(), "");
    EXPECT_TRUE(tray->host_present()) << "a watcher";
  }
  EXPECT_TRUE(pump_until([&] { return !tray->host_present(); })) << "the watcher left";
  {
    auto r = tray->create(plain_options());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->host(), "xembed");
    EXPECT_FALSE(tray->host_present()) << "an XEmbed icon with no tray manager";
  }
  {
    XembedDriver xembed;
    ASSERT_EQ(xembed.skip_reason(), "");
    EXPECT_TRUE(tray->host_present()) << "a tray manager";
  }
  EXPECT_TRUE(pump_until([&] { return !tray->host_present(); })) << "the tray manager left";
}

// An icon counts only the host of its own kind, which is missing in each row: the other kind
// beside it shows nothing of the icon, so there is no host, and a close request minimizes "main"
// rather than hide it with no icon to bring it back. Without an icon, the other kind counts again.
TEST(LinuxTray, HostPresentCountsTheHostThatShowsTheIcon) {
  if (!g_gtk) GTEST_SKIP() << "no display";
  struct Row {
    const char* what;
    bool watcher_at_build;  // a watcher on the bus when the icon is built; the other way once it is
    bool tray_manager;      // a tray manager on the display throughout
    std::string_view kind;  // of the icon built
  };
  const Row rows[] = {
      {"a status notifier icon whose watcher left, a tray manager beside it", true, true, "status_notifier"},
      {"an XEmbed icon, a watcher that came after it, no tray manager", false, false, "xembed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    qm::testing::PlatformRig rig;
    auto tray = rig.install<TrayFacility>(qm::platform::linux_backend::make_tray());
    std::optional<XembedDriver> xembed;
    if (row.tray_manager) {
      ASSERT_EQ(xembed.emplace().skip_reason(), "");
    }
    SniDriver sni;
    ASSERT_EQ(sni.skip_reason(), "");
    if (!row.watcher_at_build) sni.set_host(false);
    auto r = tray->create(plain_options());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ((*r)->host(), row.kind);
    if (row.kind == "status_notifier") {
      ASSERT_NO_FATAL_FAILURE(sni.wait_shown(**r));
    }
    ASSERT_NO_FATAL_FAILURE(sni.set_host(!row.watcher_at_build));
    EXPECT_TRUE(pump_until([&] { return !tray->host_present(); })) << "the host of the other kind counted";
    EXPECT_EQ(qm::system::on_close_request("main"), CloseAction::minimize) << "main hidden with its icon shown nowhere";
    r->reset();
    EXPECT_TRUE(tray->host_present()) << "no icon: the host of the other kind";
    EXPECT_EQ(qm::system::on_close_request("main"), CloseAction::hide);
  }
}

// The identifier names the XEmbed icon's window (its WM_CLASS); by default, the program's name.
TEST(LinuxTray, XembedIconWindowIsNamedAfterTheIdentifier) {
  if (!g_gtk) GTEST_SKIP() << "no display";
  auto tray = qm::platform::linux_backend::make_tray(TrayHost::xembed);
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  for (const std::string id : {"qm-test-tray", ""}) {
    TrayOptions o = plain_options();
    o.id = id;
    auto r = tray->create(std::move(o));
    ASSERT_TRUE(r) << r.error().text();
    const auto window = qm::platform::linux_backend::xembed_window(**r);
    ASSERT_TRUE(window.has_value());
    XClassHint hint{};
    ASSERT_NE(XGetClassHint(dpy, *window, &hint), 0) << id;
    const std::string want = id.empty() ? g_get_prgname() : id;
    EXPECT_EQ(hint.res_name, want);
    EXPECT_EQ(hint.res_class, want);
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
}

// A panel restarted: its new watcher learns of the item too.
TEST(LinuxTray, ItemRegistersWithEachNewWatcher) {
  SniDriver sni;
  if (!sni.skip_reason().empty()) GTEST_SKIP() << sni.skip_reason();
  auto r = sni.facility()->create(plain_options());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_NO_FATAL_FAILURE(sni.wait_shown(**r));
  sni.watcher().drop_name();
  pump_for(100ms);
  sni.watcher().items.clear();
  ASSERT_TRUE(sni.watcher().take_name());
  EXPECT_TRUE(pump_until([&] { return sni.watcher().items == Lines{sni.name()}; }));
}

// With no watcher yet the item waits on the bus and registers when one comes.
TEST(LinuxTray, ItemWaitsForAWatcher) {
  auto tray = qm::platform::linux_backend::make_tray(TrayHost::status_notifier);
  auto r = tray->create(plain_options());
  ASSERT_TRUE(r) << r.error().text();
  pump_for(100ms);
  SniDriver sni;
  if (!sni.skip_reason().empty()) GTEST_SKIP() << sni.skip_reason();
  EXPECT_NO_FATAL_FAILURE(sni.wait_shown(**r));
}

}  // namespace
