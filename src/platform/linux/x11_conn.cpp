#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// After the standard headers: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

#include "platform/linux/x11_conn.h"

namespace qm::platform::linux_backend::x11 {
namespace {

std::mutex g_mu;
std::map<Display*, Conn*>& conns() {
  static auto* m = new std::map<Display*, Conn*>;
  return *m;
}
XIOErrorHandler g_prev_io = nullptr;

Conn* find(Display* dpy) {
  std::lock_guard lock(g_mu);
  auto it = conns().find(dpy);
  return it == conns().end() ? nullptr : it->second;
}

// Every error of one of our connections lands here before the process-wide handler.
int on_error(Display* dpy, xError* err, XExtCodes*, int* ret_code) {
  Conn* c = find(dpy);
  if (!c) return 0;
  c->note_error(err->errorCode);
  *ret_code = 0;
  return 1;
}

int on_io_error(Display* dpy) {
  if (Conn* c = find(dpy)) {
    c->note_broken();
    return 0;
  }
  XIOErrorHandler prev;
  {
    std::lock_guard lock(g_mu);
    prev = g_prev_io;
  }
  return prev ? prev(dpy) : 0;
}

void on_io_exit(Display*, void* data) {
  static_cast<Conn*>(data)->note_broken();
}

// The toolkit installs its own handler when it starts; ours goes in front of whatever is there.
void chain_io_handler() {
  std::lock_guard lock(g_mu);
  XIOErrorHandler prev = XSetIOErrorHandler(on_io_error);
  if (prev != on_io_error) g_prev_io = prev;
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::open() {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  chain_io_handler();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return Error("Cannot open the X display");
  std::unique_ptr<Conn> c(new Conn);
  c->dpy_ = dpy;
  {
    std::lock_guard lock(g_mu);
    conns()[dpy] = c.get();
  }
  XExtCodes* codes = XAddExtension(dpy);
  if (codes) XESetError(dpy, codes->extension, on_error);
  XSetIOErrorExitHandler(dpy, on_io_exit, c.get());
  return c;
}

Conn::~Conn() {
  if (!dpy_) return;
  if (broken()) {
    // Xlib cannot close a connection it has lost (it waits for a lock that is never released);
    // the dead one is kept aside instead.
    std::lock_guard lock(g_mu);
    static auto* lost = new std::vector<Display*>;
    lost->push_back(dpy_);
    conns().erase(dpy_);
    return;
  }
  XCloseDisplay(dpy_);
  std::lock_guard lock(g_mu);
  // The same address may already belong to a connection opened since.
  auto it = conns().find(dpy_);
  if (it != conns().end() && it->second == this) conns().erase(it);
}

void Conn::note_error(int code) {
  int expected = 0;
  error_code_.compare_exchange_strong(expected, code);
}

int Conn::sync_error() {
  if (broken()) return -1;
  XSync(dpy_, False);
  if (broken()) return -1;
  return error_code_.load();
}

std::string error_name(Display* dpy, int code) {
  char buf[128] = {};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return buf;
}

}  // namespace qm::platform::linux_backend::x11
