// A clipboard manager of the kind some desktops run: whenever another program takes the clipboard,
// it reads the text and takes the clipboard over, serving that text from then on.
// Prints "READY <window id>" once it watches (the window that owns what it keeps).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdio>
#include <string>

int main() {
  // With no display, it exits with 1.
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  int fixes_event = 0, fixes_error = 0;
  // fixes_event is the base number; owner changes arrive as fixes_event + XFixesSelectionNotify.
  if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) return 1;
  // An unmapped 1x1 window that owns the kept text and receives the converted text in prop.
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom targets = XInternAtom(dpy, "TARGETS", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom prop = XInternAtom(dpy, "QM_KEEPER", False);
  XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), clipboard, XFixesSetSelectionOwnerNotifyMask);
  // The server gets the watch request before READY is printed, so a test that waits for READY
  // misses no change of owner.
  XSync(dpy, False);
  std::printf("READY %lu\n", win);
  std::fflush(stdout);

  std::string text;
  while (true) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == fixes_event + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      // Notices about its own window are skipped, since its own takeover would otherwise make it
      // ask itself. The text is requested as UTF8_STRING at the new owner's timestamp.
      if (n.owner != None && n.owner != win) XConvertSelection(dpy, clipboard, utf8, prop, win, n.selection_timestamp);
    } else if (ev.type == SelectionNotify && ev.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // The property is deleted once read. Replies that are not 8-bit UTF8_STRING are dropped and
      // ownership stays as it was.
      if (XGetWindowProperty(dpy, win, prop, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &items, &after,
                             &data) == Success &&
          type == utf8 && format == 8) {
        text.assign(reinterpret_cast<char*>(data), items);
        XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
      }
      if (data) XFree(data);
    } else if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      XSelectionEvent notify{};
      notify.type = SelectionNotify;
      notify.requestor = req.requestor;
      notify.selection = req.selection;
      notify.target = req.target;
      notify.time = req.time;
      notify.property = None;
      // A requestor that names no property gets the reply in the property named by the target.
      const Atom property = req.property != None ? req.property : req.target;
      if (req.target == targets) {
        Atom list[] = {targets, utf8};
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
        notify.property = property;
      } else if (req.target == utf8) {
        XChangeProperty(dpy, req.requestor, property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        notify.property = property;
      }
      // Any other target is answered with property None, which refuses the request.
      XEvent out{};
      out.xselection = notify;
      XSendEvent(dpy, req.requestor, False, NoEventMask, &out);
      XFlush(dpy);
    }
  }
}
