/*
 * Global hotkeys made from passive key grabs on the root window. create_registry opens a
 * connection of its own and hands it to an X11Registry, whose Pump thread owns it from then on.
 * register_hotkey and unregister_hotkey run their Xlib calls on that thread through ask(). They
 * share a Grabs object with the key handler, which also runs only on that thread, so it needs no
 * lock. The handler turns matching presses and releases into events on one channel per backend,
 * which try_recv and recv read.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#include <linux/input-event-codes.h>

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/x11_hotkey.h"
#include "platform/linux/x11_pump.h"

namespace qm::platform::linux_backend {
namespace {

// One row of the key table: a keyboard-event code name and its Linux input key number.
struct CodeEntry {
  std::string_view code;
  int evdev;
};

// Key positions, so the hotkey does not depend on the keyboard layout.
constexpr CodeEntry kEvdev[] = {
    {"Backquote", KEY_GRAVE},
    {"Backslash", KEY_BACKSLASH},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"Comma", KEY_COMMA},
    {"Digit0", KEY_0},
    {"Digit1", KEY_1},
    {"Digit2", KEY_2},
    {"Digit3", KEY_3},
    {"Digit4", KEY_4},
    {"Digit5", KEY_5},
    {"Digit6", KEY_6},
    {"Digit7", KEY_7},
    {"Digit8", KEY_8},
    {"Digit9", KEY_9},
    {"Equal", KEY_EQUAL},
    {"IntlBackslash", KEY_102ND},
    {"IntlRo", KEY_RO},
    {"IntlYen", KEY_YEN},
    {"KeyA", KEY_A},
    {"KeyB", KEY_B},
    {"KeyC", KEY_C},
    {"KeyD", KEY_D},
    {"KeyE", KEY_E},
    {"KeyF", KEY_F},
    {"KeyG", KEY_G},
    {"KeyH", KEY_H},
    {"KeyI", KEY_I},
    {"KeyJ", KEY_J},
    {"KeyK", KEY_K},
    {"KeyL", KEY_L},
    {"KeyM", KEY_M},
    {"KeyN", KEY_N},
    {"KeyO", KEY_O},
    {"KeyP", KEY_P},
    {"KeyQ", KEY_Q},
    {"KeyR", KEY_R},
    {"KeyS", KEY_S},
    {"KeyT", KEY_T},
    {"KeyU", KEY_U},
    {"KeyV", KEY_V},
    {"KeyW", KEY_W},
    {"KeyX", KEY_X},
    {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Minus", KEY_MINUS},
    {"Period", KEY_DOT},
    {"Quote", KEY_APOSTROPHE},
    {"Semicolon", KEY_SEMICOLON},
    {"Slash", KEY_SLASH},
    {"AltLeft", KEY_LEFTALT},
    {"AltRight", KEY_RIGHTALT},
    {"Backspace", KEY_BACKSPACE},
    {"CapsLock", KEY_CAPSLOCK},
    {"ContextMenu", KEY_COMPOSE},
    {"ControlLeft", KEY_LEFTCTRL},
    {"ControlRight", KEY_RIGHTCTRL},
    {"Enter", KEY_ENTER},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"ShiftLeft", KEY_LEFTSHIFT},
    {"ShiftRight", KEY_RIGHTSHIFT},
    {"Space", KEY_SPACE},
    {"Tab", KEY_TAB},
    {"Convert", KEY_HENKAN},
    {"KanaMode", KEY_KATAKANAHIRAGANA},
    {"Lang1", KEY_HANGEUL},
    {"Lang2", KEY_HANJA},
    {"Lang3", KEY_KATAKANA},
    {"Lang4", KEY_HIRAGANA},
    {"Lang5", KEY_ZENKAKUHANKAKU},
    {"NonConvert", KEY_MUHENKAN},
    {"Delete", KEY_DELETE},
    {"End", KEY_END},
    {"Help", KEY_HELP},
    {"Home", KEY_HOME},
    {"Insert", KEY_INSERT},
    {"PageDown", KEY_PAGEDOWN},
    {"PageUp", KEY_PAGEUP},
    {"ArrowDown", KEY_DOWN},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowRight", KEY_RIGHT},
    {"ArrowUp", KEY_UP},
    {"NumLock", KEY_NUMLOCK},
    {"Numpad0", KEY_KP0},
    {"Numpad1", KEY_KP1},
    {"Numpad2", KEY_KP2},
    {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4},
    {"Numpad5", KEY_KP5},
    {"Numpad6", KEY_KP6},
    {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8},
    {"Numpad9", KEY_KP9},
    {"NumpadAdd", KEY_KPPLUS},
    {"NumpadComma", KEY_KPCOMMA},
    {"NumpadDecimal", KEY_KPDOT},
    {"NumpadDivide", KEY_KPSLASH},
    {"NumpadEnter", KEY_KPENTER},
    {"NumpadEqual", KEY_KPEQUAL},
    {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadParenLeft", KEY_KPLEFTPAREN},
    {"NumpadParenRight", KEY_KPRIGHTPAREN},
    {"NumpadSubtract", KEY_KPMINUS},
    {"Escape", KEY_ESC},
    {"F1", KEY_F1},
    {"F2", KEY_F2},
    {"F3", KEY_F3},
    {"F4", KEY_F4},
    {"F5", KEY_F5},
    {"F6", KEY_F6},
    {"F7", KEY_F7},
    {"F8", KEY_F8},
    {"F9", KEY_F9},
    {"F10", KEY_F10},
    {"F11", KEY_F11},
    {"F12", KEY_F12},
    {"F13", KEY_F13},
    {"F14", KEY_F14},
    {"F15", KEY_F15},
    {"F16", KEY_F16},
    {"F17", KEY_F17},
    {"F18", KEY_F18},
    {"F19", KEY_F19},
    {"F20", KEY_F20},
    {"F21", KEY_F21},
    {"F22", KEY_F22},
    {"F23", KEY_F23},
    {"F24", KEY_F24},
    {"PrintScreen", KEY_SYSRQ},
    {"ScrollLock", KEY_SCROLLLOCK},
    {"Pause", KEY_PAUSE},
    {"BrowserBack", KEY_BACK},
    {"BrowserFavorites", KEY_BOOKMARKS},
    {"BrowserForward", KEY_FORWARD},
    {"BrowserHome", KEY_HOMEPAGE},
    {"BrowserRefresh", KEY_REFRESH},
    {"BrowserSearch", KEY_SEARCH},
    {"BrowserStop", KEY_STOP},
    {"Eject", KEY_EJECTCD},
    {"LaunchApp1", KEY_COMPUTER},
    {"LaunchApp2", KEY_CALC},
    {"LaunchMail", KEY_MAIL},
    {"MediaPlayPause", KEY_PLAYPAUSE},
    {"MediaSelect", KEY_MEDIA},
    {"MediaStop", KEY_STOPCD},
    {"MediaTrackNext", KEY_NEXTSONG},
    {"MediaTrackPrevious", KEY_PREVIOUSSONG},
    {"Power", KEY_POWER},
    {"Sleep", KEY_SLEEP},
    {"AudioVolumeDown", KEY_VOLUMEDOWN},
    {"AudioVolumeMute", KEY_MUTE},
    {"AudioVolumeUp", KEY_VOLUMEUP},
    {"WakeUp", KEY_WAKEUP},
};

// Fallback bits, kept when the modifier map cannot be read or has no key with the symbol looked
// for.
struct Masks {
  unsigned alt = Mod1Mask, super = Mod4Mask, numlock = Mod2Mask;
};

// Which modifier bit carries Alt, Super and NumLock on this server.
Masks find_masks(Display* dpy) {
  Masks m;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return m;
  bool alt = false, super = false, num = false;
  // The modifier map is a flat array of 8 rows of max_keypermod key codes; only Mod1 to Mod5 are
  // scanned. With max_keypermod 4, the Mod4 row (index 6) is entries 24 to 27 and its bit is 1 <<
  // 6, 0x40.
  for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      KeyCode kc = map->modifiermap[mod * map->max_keypermod + k];
      if (!kc) continue;
      // The symbol at group 0, level 0 of the key decides; the first row holding each symbol wins.
      KeySym sym = XkbKeycodeToKeysym(dpy, kc, 0, 0);
      unsigned bit = 1u << mod;
      if (!num && sym == XK_Num_Lock) m.numlock = bit, num = true;
      if (!alt && (sym == XK_Alt_L || sym == XK_Alt_R)) m.alt = bit, alt = true;
      if (!super && (sym == XK_Super_L || sym == XK_Super_R)) m.super = bit, super = true;
    }
  }
  XFreeModifiermap(map);
  return m;
}

// One registered combination. down is true from a reported press until its release, which filters
// key repeat and keeps releases paired with presses.
struct Grab {
  int keycode = 0;
  unsigned mods = 0;
  // Kept because the masks can change between register and unregister, and the ungrab must undo
  // exactly the four variants that were grabbed.
  unsigned numlock = 0;  // the NumLock bit the grab was made with
  bool down = false;
};

// A grab for every state of CapsLock and NumLock, which must not matter.
std::array<unsigned, 4> grab_variants(unsigned numlock) {
  // With NumLock on Mod2 (0x10): 0, 0x02, 0x10 and 0x12, each ORed into the combination's own
  // bits.
  return {0, LockMask, numlock, LockMask | numlock};
}

// Ids start at 1, are never reused and are shared by all registries in the process; atomic because
// each registry runs on its own pump thread.
std::atomic<std::uint32_t> g_next_id{1};

class X11Registry final : public HotkeyRegistry {
 public:
  X11Registry(std::unique_ptr<x11::Conn> conn, std::shared_ptr<HotkeyChannel> channel)
      : pump_(std::move(conn)), channel_(std::move(channel)) {}

  // The connection closes with the pump, and its grabs go with it.
  ~X11Registry() override { pump_.stop(); }

  // With detectable auto-repeat the server sends repeated presses without releases in between,
  // which on_key drops through Grab::down.
  Status start() {
    Display* dpy = pump_.conn().dpy();
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    root_ = DefaultRootWindow(dpy);
    XSync(dpy, False);
    // The handlers capture their own shared_ptr copies, so the objects they use outlive any one
    // call. With no on_tick the pump sleeps until an event or a call wakes it.
    auto grabs = grabs_;
    auto channel = channel_;
    return pump_.start({
        [grabs](XEvent& ev) { on_key(*grabs, ev); },
        [channel] { channel->close("Connection to the X server lost"); },
        nullptr,
    });
  }

  // The key code is looked up on the caller's thread; everything touching the connection runs on
  // the pump thread. The lambda copies what it needs (combo included), because work that times out
  // still runs to its end.
  Result<std::uint32_t> register_hotkey(const HotkeyCombo& combo) override {
    int keycode = x11_keycode_for(combo.code);
    if (!keycode) return Error("No key for the code " + combo.code);
    auto grabs = grabs_;
    x11::Conn* conn = &pump_.conn();
    Window root = root_;
    auto result = pump_.ask([=]() -> Result<std::uint32_t> {
      Display* dpy = conn->dpy();
      int min_kc = 0, max_kc = 0;
      XDisplayKeycodes(dpy, &min_kc, &max_kc);
      if (keycode < min_kc || keycode > max_kc) return Error("The key " + combo.code + " is not on this keyboard");
      // Re-read at each registration, so a changed modifier map applies to new grabs.
      Masks m = find_masks(dpy);
      unsigned mods = (combo.modifiers.ctrl ? ControlMask : 0) | (combo.modifiers.shift ? ShiftMask : 0) |
                      (combo.modifiers.alt ? m.alt : 0) | (combo.modifiers.super ? m.super : 0);
      // A duplicate is the same key code with the same resolved modifier bits.
      for (auto& [id, g] : grabs->by_id)
        if (g.keycode == keycode && g.mods == mods) return Error("The combination is already registered");
      const auto variants = grab_variants(m.numlock);
      // The error is reset first, so sync_error reports the first error from any of the four
      // grabs; BadAccess means another client already holds one of them.
      conn->reset_error();
      for (unsigned v : variants) XGrabKey(dpy, keycode, mods | v, root, False, GrabModeAsync, GrabModeAsync);
      int err = conn->sync_error();
      if (err != 0) {
        // Some variants may have succeeded, so all four are undone; the reset and sync that follow
        // discard any errors of the ungrab itself.
        for (unsigned v : variants) XUngrabKey(dpy, keycode, mods | v, root);
        conn->reset_error();
        (void)conn->sync_error();
        if (err < 0) return Error("Connection to the X server lost");
        if (err == BadAccess) return Error("The combination is taken by another program");
        return Error("The X server refused the grab: " + x11::error_name(dpy, err));
      }
      std::uint32_t id = g_next_id.fetch_add(1);
      grabs->by_id[id] = Grab{keycode, mods, m.numlock, false};
      // Stored into the shared state, so on_key matches with the masks of the latest registration.
      grabs->masks = m;
      return id;
    });
    // No answer means the pump thread was gone or did not finish within the five-second default.
    if (!result) return Error("The hotkey thread did not answer");
    return std::move(*result);
  }

  Status unregister_hotkey(std::uint32_t id) override {
    auto grabs = grabs_;
    x11::Conn* conn = &pump_.conn();
    Window root = root_;
    // The entry is erased even when the ungrab fails, so the id becomes unknown whatever the
    // server answered.
    auto result = pump_.ask([=]() -> Status {
      auto it = grabs->by_id.find(id);
      if (it == grabs->by_id.end()) return Error("The hotkey is not registered");
      Display* dpy = conn->dpy();
      conn->reset_error();
      for (unsigned v : grab_variants(it->second.numlock))
        XUngrabKey(dpy, it->second.keycode, it->second.mods | v, root);
      int err = conn->sync_error();
      grabs->by_id.erase(it);
      if (err < 0) return Error("Connection to the X server lost");
      if (err) return Error("The X server refused the ungrab: " + x11::error_name(dpy, err));
      return {};
    });
    if (!result) return Error("The hotkey thread did not answer");
    return std::move(*result);
  }

  // State shared by the registration jobs and the key handler. Both run only on the pump thread.
  struct Grabs {
    std::map<std::uint32_t, Grab> by_id;
    Masks masks;
    std::shared_ptr<HotkeyChannel> channel;
  };

 private:
  // A press matches when the event state, with Lock and NumLock removed and limited to Control,
  // Shift, Alt and Super, equals the grab's bits. A Ctrl+Shift grab (0x05) against state 0x17
  // (Shift, Lock, Control, Mod2): 0x17 minus 0x12 is 0x05, a match. At most one grab reacts per
  // event.
  static void on_key(Grabs& grabs, XEvent& ev) {
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    const int kc = static_cast<int>(ev.xkey.keycode);
    const unsigned ignore = LockMask | grabs.masks.numlock;
    const unsigned relevant = ControlMask | ShiftMask | grabs.masks.alt | grabs.masks.super;
    for (auto& [id, g] : grabs.by_id) {
      if (g.keycode != kc) continue;
      if (ev.type == KeyPress) {
        if ((ev.xkey.state & ~ignore & relevant) != g.mods) continue;
        if (g.down) return;  // key repeat
        g.down = true;
        grabs.channel->push({id, HotkeyState::pressed});
      } else {
        // Up whatever the modifiers: they may have been let go first.
        if (!g.down) continue;
        g.down = false;
        grabs.channel->push({id, HotkeyState::released});
      }
      return;
    }
  }

  x11::Pump pump_;
  std::shared_ptr<HotkeyChannel> channel_;
  // Reads channel_, so channel_ must stay declared before grabs_.
  std::shared_ptr<Grabs> grabs_ = std::make_shared<Grabs>(Grabs{{}, {}, channel_});
  Window root_ = 0;
};

// One channel for every registry created here; each create_registry opens a new connection and
// pump thread.
class X11Hotkeys final : public HotkeyBackend {
 public:
  Result<std::unique_ptr<HotkeyRegistry>> create_registry() override {
    auto conn = x11::Conn::open();
    if (!conn) return conn.error();
    auto reg = std::make_unique<X11Registry>(std::move(*conn), channel_);
    // On failure reg is destroyed here, which stops its pump.
    if (auto st = reg->start(); !st) return st.error();
    return std::unique_ptr<HotkeyRegistry>(std::move(reg));
  }

  HotkeyPoll try_recv() override { return channel_->poll(); }
  HotkeyPoll recv() override { return channel_->wait(); }

 private:
  std::shared_ptr<HotkeyChannel> channel_ = std::make_shared<HotkeyChannel>();
};

}  // namespace

// Linear search. X key codes on this kind of server are the input key number plus 8: KeyA is 30,
// so 38. An unknown code gives 0, which register_hotkey refuses.
int x11_keycode_for(std::string_view code) {
  for (const auto& e : kEvdev)
    if (e.code == code) return e.evdev + 8;
  return 0;
}

std::shared_ptr<HotkeyBackend> make_x11_hotkeys() {
  return std::make_shared<X11Hotkeys>();
}

}  // namespace qm::platform::linux_backend
