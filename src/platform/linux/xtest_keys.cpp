/*
 * Sends fake Control and "v" key events through XTest on a connection of its own, checking each
 * one with sync_error. init() checks for XTest, finds a key code for "v" and records the key codes
 * of the modifiers and of Control. When the layout has no "v", an empty key code is lent that
 * symbol, and the destructor gives it back. modifiers_held and control_held read the server's
 * current key state. The press and click methods set down flags, so release_all and the destructor
 * let go only of keys still down.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include "platform/linux/xtest_keys.h"

#include <algorithm>
#include <vector>

#include "platform/linux/x11_conn.h"

namespace qm::platform::linux_backend {
namespace {

// A key code with no symbol at all, free to carry a symbol for a while (0 when none is).
KeyCode spare_keycode(Display* dpy) {
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(dpy, &min_kc, &max_kc);
  int per = 0;
  // One request for the whole range; per keysyms per code, so code kc starts at (kc - min_kc) *
  // per.
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  if (!syms) return 0;
  KeyCode found = 0;
  // Searched from the highest code down; the first code whose every symbol is NoSymbol is taken.
  for (int kc = max_kc; kc >= min_kc && !found; --kc) {
    bool empty = true;
    for (int i = 0; i < per; ++i)
      if (syms[(kc - min_kc) * per + i] != NoSymbol) empty = false;
    if (empty) found = static_cast<KeyCode>(kc);
  }
  XFree(syms);
  return found;
}

// The key codes of Shift, Control and Mod1 to Mod5, leaving out the modifier that carries Num
// Lock (a lock, not a held key).
std::vector<KeyCode> modifier_keycodes(Display* dpy) {
  std::vector<KeyCode> out;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return out;
  // 0 when no key gives Num Lock; the nonzero check below keeps empty slots from matching it.
  const KeyCode num_lock = XKeysymToKeycode(dpy, XK_Num_Lock);
  const int per = map->max_keypermod;
  for (int mod :
       {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod2MapIndex, Mod3MapIndex, Mod4MapIndex, Mod5MapIndex}) {
    const KeyCode* codes = map->modifiermap + mod * per;
    bool is_num_lock = false;
    for (int i = 0; i < per; ++i)
      if (codes[i] && codes[i] == num_lock) is_num_lock = true;
    if (is_num_lock) continue;
    for (int i = 0; i < per; ++i)
      if (codes[i]) out.push_back(codes[i]);
  }
  XFreeModifiermap(map);
  return out;
}

// The key codes that carry the Control modifier.
std::vector<KeyCode> control_keycodes(Display* dpy) {
  std::vector<KeyCode> out;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return out;
  for (int i = 0; i < map->max_keypermod; ++i)
    if (KeyCode kc = map->modifiermap[ControlMapIndex * map->max_keypermod + i]) out.push_back(kc);
  XFreeModifiermap(map);
  return out;
}

class XTestKeyboard final : public Keyboard {
 public:
  explicit XTestKeyboard(std::unique_ptr<x11::Conn> conn) : conn_(std::move(conn)) {}

  ~XTestKeyboard() override {
    release_all();
    if (remapped_) {
      KeySym none = NoSymbol;
      // Gives the borrowed key code back to NoSymbol, with one symbol for one code.
      XChangeKeyboardMapping(conn_->dpy(), remapped_, 1, &none, 1);
      XSync(conn_->dpy(), False);
    }
  }

  Status init() {
    Display* dpy = conn_->dpy();
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) return Error("The X server has no XTest extension");
    v_ = XKeysymToKeycode(dpy, XK_v);
    if (!v_) {
      // The layout has no "v": lend it to a key code that carries nothing.
      KeyCode spare = spare_keycode(dpy);
      if (!spare) return Error("The keyboard layout has no key for \"v\"");
      // Two symbols on the one code: level 0 "v" and level 1 "V".
      KeySym syms[2] = {XK_v, XK_V};
      conn_->reset_error();
      XChangeKeyboardMapping(dpy, spare, 2, syms, 1);
      // A refused remap leaves remapped_ at 0, so the destructor restores nothing.
      if (conn_->sync_error() != 0) return Error("The keyboard layout has no key for \"v\"");
      remapped_ = spare;
      v_ = spare;
    }
    modifier_keys_ = modifier_keycodes(dpy);
    control_keys_ = control_keycodes(dpy);
    // The key pressed for Control must be one the modifier map has as Control: any other does not
    // give Control. Control_L's key when the map has it so, as programs expect; else another.
    const KeyCode left = XKeysymToKeycode(dpy, XK_Control_L);
    if (std::find(control_keys_.begin(), control_keys_.end(), left) != control_keys_.end())
      control_ = left;
    else if (!control_keys_.empty())
      control_ = control_keys_.front();
    return {};
  }

  bool modifiers_held() override {
    char keys[32] = {};
    XQueryKeymap(conn_->dpy(), keys);
    for (KeyCode kc : modifier_keys_)
      if (!(control_down_ && kc == control_) && (keys[kc / 8] & (1 << (kc % 8)))) return true;
    return false;
  }

  bool control_held() override {
    char keys[32] = {};
    XQueryKeymap(conn_->dpy(), keys);
    for (KeyCode kc : control_keys_)
      if (keys[kc / 8] & (1 << (kc % 8))) return true;
    return false;
  }

  Status control_press() override {
    if (!control_) return Error("No key of the keyboard map gives Control");
    if (auto st = key(control_, true); !st) return st;
    control_down_ = true;
    return {};
  }
  Status control_release() override {
    if (auto st = key(control_, false); !st) return st;
    control_down_ = false;
    return {};
  }
  Status click_v() override {
    if (auto st = key(v_, true); !st) return st;
    v_down_ = true;
    if (auto st = key(v_, false); !st) return st;
    v_down_ = false;
    return {};
  }
  void release_all() override {
    // A down flag is cleared only when its release went through.
    if (v_down_ && key(v_, false)) v_down_ = false;
    if (control_down_ && key(control_, false)) control_down_ = false;
  }

 private:
  // Each event is followed by a sync, so an error is tied to this event; -1 from sync_error means
  // the connection is lost.
  Status key(KeyCode kc, bool down) {
    conn_->reset_error();
    if (!XTestFakeKeyEvent(conn_->dpy(), kc, down ? True : False, CurrentTime))
      return Error("Failed to send a key event");
    int err = conn_->sync_error();
    if (err < 0) return Error("Connection to the X server lost");
    if (err) return Error("Failed to send a key event: " + x11::error_name(conn_->dpy(), err));
    return {};
  }

  std::unique_ptr<x11::Conn> conn_;
  KeyCode control_ = 0, v_ = 0, remapped_ = 0;
  std::vector<KeyCode> modifier_keys_, control_keys_;
  bool control_down_ = false, v_down_ = false;
};

class XTestKeys final : public KeySynth {
 public:
  Result<std::unique_ptr<Keyboard>> open() override {
    auto conn = x11::Conn::open();
    if (!conn) return conn.error();
    auto kb = std::make_unique<XTestKeyboard>(std::move(*conn));
    if (auto st = kb->init(); !st) return st.error();
    return std::unique_ptr<Keyboard>(std::move(kb));
  }
};

}  // namespace

std::shared_ptr<KeySynth> make_xtest_keys() {
  return std::make_shared<XTestKeys>();
}

}  // namespace qm::platform::linux_backend
