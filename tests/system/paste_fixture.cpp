// A window with one text entry that holds the keyboard focus, for the paste tests.
// Prints "READY <window id>" once focused; on stdin "text" prints "TEXT <entry text>",
// "clear" empties the entry (answer "CLEARED"), "focus" takes the focus again ("FOCUSED").
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

GtkWidget* g_window = nullptr;
GtkWidget* g_entry = nullptr;

void take_focus() {
  GdkWindow* w = gtk_widget_get_window(g_window);
  gtk_window_present(GTK_WINDOW(g_window));
  gtk_widget_grab_focus(g_entry);
  // No window manager: ask the server directly.
  XSetInputFocus(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), RevertToParent, CurrentTime);
  XSync(GDK_WINDOW_XDISPLAY(w), False);
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  take_focus();
  std::printf("READY %lu\n", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(g_window))));
  std::fflush(stdout);
  return FALSE;
}

gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer) {
  if (cond & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return FALSE;
  }
  gchar* line = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_free(line);
    gtk_main_quit();
    return FALSE;
  }
  std::string cmd(line ? line : "");
  g_free(line);
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  if (cmd == "text") {
    std::printf("TEXT %s\n", gtk_entry_get_text(GTK_ENTRY(g_entry)));
  } else if (cmd == "clear") {
    gtk_entry_set_text(GTK_ENTRY(g_entry), "");
    std::printf("CLEARED\n");
  } else if (cmd == "focus") {
    take_focus();
    std::printf("FOCUSED\n");
  }
  std::fflush(stdout);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(g_window), 300, 60);
  gtk_window_move(GTK_WINDOW(g_window), 100, 100);
  g_entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(g_window), g_entry);
  g_signal_connect(g_window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  gtk_widget_show_all(g_window);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
