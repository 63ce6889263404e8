// One Xlib connection owned by one thread: its protocol errors are collected here instead of
// going to the process-wide handler, and a lost connection marks it broken instead of exiting.
#pragma once

#include <X11/Xlib.h>
// Xlib's Status macro would hide qm::Status: X headers go before this one in every file.
#undef Status

#include <atomic>
#include <memory>
#include <string>

#include "common/result.h"

namespace qm::platform::linux_backend::x11 {

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens $DISPLAY.
  static Result<std::unique_ptr<Conn>> open();

  Display* dpy() const { return dpy_; }
  bool broken() const { return broken_.load(); }

  // Clears the recorded error.
  void reset_error() { error_code_ = 0; }
  // Waits for the server to process every request sent so far; the first error code seen since
  // reset_error() (0 for none), or -1 when the connection is broken.
  int sync_error();

  // Internal: called from the Xlib hooks.
  void note_error(int code);
  void note_broken() { broken_.store(true); }

 private:
  Conn() = default;
  Display* dpy_ = nullptr;
  std::atomic<bool> broken_{false};
  std::atomic<int> error_code_{0};
};

// Name of an X error code ("BadAccess").
std::string error_name(Display* dpy, int code);

}  // namespace qm::platform::linux_backend::x11
