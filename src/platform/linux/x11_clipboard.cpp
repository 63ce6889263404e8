/*
 * Acts as an X11 clipboard by owning the CLIPBOARD selection through a hidden window on a
 * connection of its own, with every X call made on the pump thread. Requests from other programs
 * arrive as events in on_event: small texts are answered at once, larger ones are sent in chunks
 * by the INCR protocol and kept in the transfers list until they finish or go idle. read_text,
 * write_text and clear run on the pump thread through ask, and a read waits there for the other
 * owner's replies. A generation counter under mu lets wait_fetched block until the current text
 * has been delivered in full, or report that another program took the selection.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#include <poll.h>

#include "platform/linux/x11_clipboard.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/linux/x11_pump.h"

namespace qm::platform::linux_backend {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each wait for a SelectionNotify, and each wait for an incoming INCR chunk, gets this long.
constexpr auto kReplyTimeout = 1000ms;  // one answer of another owner
// Measured from the requestor's last property deletion, or from the start of the transfer.
constexpr auto kTransferIdle = 5000ms;  // a large transfer whose requestor went quiet

// Characters beyond Latin-1, and bytes that start no sequence, become '?'.
std::string latin1_from_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Seq seq = decode_utf8_at(s, i, Utf8Check::loose);
    // A zero length means no sequence starts at i; one byte is skipped. For example "é" (U+00E9)
    // becomes the byte 0xE9, while "€" (U+20AC) becomes '?'.
    if (seq.len == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.push_back(seq.cp < 0x100 ? static_cast<char>(seq.cp) : '?');
    i += seq.len;
  }
  return out;
}

std::string utf8_from_latin1(std::string_view s) {
  std::string out;
  // Each byte is a code point from 0 to 255, so 0xE9 turns into the two bytes C3 A9.
  for (unsigned char c : s) append_utf8(out, c);
  return out;
}

// One outgoing INCR transfer; offset is the next byte to send, and generation is the text's
// generation when the request came in.
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  std::size_t offset = 0;
  bool finished_data = false;  // the last chunk was sent: a zero-length one ends it
  std::uint64_t generation;
  Clock::time_point last_activity;
};

// Everything but mu/cv/generation/served is touched only on the pump thread.
struct State {
  x11::Conn* conn = nullptr;
  Window win = 0;
  Atom clipboard = 0, targets = 0, utf8 = 0, text_atom = 0, incr = 0, prop = 0, text_plain_utf8 = 0;
  // Most bytes written into a property at once; set in start.
  std::size_t chunk = 0;
  bool owned = false;
  std::string text;
  std::list<Transfer> transfers;

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;
  // The generation last delivered in full and when; wait_fetched compares these with its own since
  // and the current generation.
  std::uint64_t served_generation = 0;
  Clock::time_point served_at{};
  std::uint64_t lost_generation = 0;  // the text another program took the clipboard from

  std::uint64_t current_generation() {
    std::lock_guard lock(mu);
    return generation;
  }
  void new_generation() {
    std::lock_guard lock(mu);
    ++generation;
  }
  void mark_lost() {
    std::lock_guard lock(mu);
    lost_generation = generation;
  }
  // A delivery of a text that has since been replaced or cleared does not count.
  void mark_served(std::uint64_t gen) {
    std::lock_guard lock(mu);
    if (gen != generation) return;
    served_generation = gen;
    served_at = Clock::now();
    cv.notify_all();
  }
};

// While on is true, the requestor's window reports its property deletions to us, which is how INCR
// chunks are paced.
void select_property_events(State& st, Window w, bool on) {
  if (!on) {
    for (auto& t : st.transfers)
      if (t.requestor == w) return;  // another transfer to it goes on
  }
  XSelectInput(st.conn->dpy(), w, on ? PropertyChangeMask : NoEventMask);
}

void answer_request(State& st, const XSelectionRequestEvent& req) {
  Display* dpy = st.conn->dpy();
  XSelectionEvent notify{};
  notify.type = SelectionNotify;
  notify.display = dpy;
  notify.requestor = req.requestor;
  notify.selection = req.selection;
  notify.target = req.target;
  notify.time = req.time;
  notify.property = None;
  // A request naming no property gets its answer stored under the target's name, as the ICCCM
  // allows for old clients.
  Atom property = req.property != None ? req.property : req.target;
  bool served_text = false;
  std::uint64_t gen = st.current_generation();
  // Requests that arrive after another program took the selection, or that name another selection
  // or window, keep property None, which is a refusal.
  if (req.selection == st.clipboard && st.owned && req.owner == st.win) {
    if (req.target == st.targets) {
      // TARGETS lists four atoms in format 32, passed to Xlib as an array of Atom.
      Atom list[] = {st.targets, st.utf8, XA_STRING, st.text_atom};
      XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 4);
      notify.property = property;
    } else if (req.target == st.utf8 || req.target == st.text_atom || req.target == XA_STRING) {
      // STRING gets Latin-1; UTF8_STRING and TEXT get the UTF-8 text, typed UTF8_STRING.
      std::string data = req.target == XA_STRING ? latin1_from_utf8(st.text) : st.text;
      Atom type = req.target == XA_STRING ? XA_STRING : st.utf8;
      // Property events are selected before the INCR marker is written, so the requestor's first
      // deletion cannot be missed. The data then waits in transfers.
      if (data.size() > st.chunk) {
        select_property_events(st, req.requestor, true);
        long size = static_cast<long>(data.size());
        XChangeProperty(dpy, req.requestor, property, st.incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        st.transfers.push_back({req.requestor, property, type, std::move(data), 0, false, gen, Clock::now()});
      } else {
        XChangeProperty(dpy, req.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        // Only a one-shot answer counts as served here; an INCR transfer counts once its closing
        // empty chunk is written.
        served_text = true;
      }
      notify.property = property;
    }
  }
  XEvent ev{};
  ev.xselection = notify;
  XSendEvent(dpy, req.requestor, False, NoEventMask, &ev);
  XFlush(dpy);
  if (served_text) st.mark_served(gen);
}

// Each deletion of the transfer's property means the last value was read. With a chunk of 262144
// and 600000 bytes, the deletions bring 262144, 262144 and 75856 bytes, and then the empty value
// that ends the transfer.
void continue_transfer(State& st, const XPropertyEvent& pe) {
  if (pe.state != PropertyDelete) return;
  Display* dpy = st.conn->dpy();
  for (auto it = st.transfers.begin(); it != st.transfers.end(); ++it) {
    if (it->requestor != pe.window || it->property != pe.atom) continue;
    it->last_activity = Clock::now();
    if (it->finished_data) {
      XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace, nullptr, 0);
      auto gen = it->generation;
      Window w = it->requestor;
      // Erased before select_property_events so its check no longer sees this transfer.
      st.transfers.erase(it);
      select_property_events(st, w, false);
      XFlush(dpy);
      st.mark_served(gen);
      return;
    }
    std::size_t n = std::min(st.chunk, it->data.size() - it->offset);
    XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
    it->offset += n;
    if (it->offset >= it->data.size()) it->finished_data = true;
    XFlush(dpy);
    return;
  }
}

void on_event(State& st, XEvent& ev) {
  switch (ev.type) {
    case SelectionRequest:
      answer_request(st, ev.xselectionrequest);
      break;
    // Another program took the selection; mark_lost lets wait_fetched report taken_over for this
    // generation.
    case SelectionClear:
      if (ev.xselectionclear.selection == st.clipboard && ev.xselectionclear.window == st.win) {
        st.owned = false;
        st.text.clear();
        st.mark_lost();
      }
      break;
    case PropertyNotify:
      continue_transfer(st, ev.xproperty);
      break;
    default:
      break;
  }
}

// True while transfers are left to watch.
bool drop_stale_transfers(State& st) {
  auto now = Clock::now();
  for (auto it = st.transfers.begin(); it != st.transfers.end();) {
    if (now - it->last_activity > kTransferIdle) {
      Window w = it->requestor;
      it = st.transfers.erase(it);
      select_property_events(st, w, false);
    } else {
      ++it;
    }
  }
  return !st.transfers.empty();
}

// Waits on the pump thread for one event of our window, answering nothing else meanwhile.
bool wait_window_event(State& st, int type, XEvent& out, Clock::time_point deadline) {
  // Only events of the given type for our window are taken out of the queue; all others stay there
  // for the pump.
  Display* dpy = st.conn->dpy();
  while (true) {
    if (st.conn->broken()) return false;
    if (XCheckTypedWindowEvent(dpy, st.win, type, &out)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Sleeps at most 20 ms at a time, so the broken check and the queue are looked at again often.
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 20)));
  }
}

struct Fetched {
  // The default kind is timeout, so an empty Fetched{} means no answer.
  enum class Kind { data, refused, timeout } kind = Kind::timeout;
  Atom type = None;
  std::string data;
};

Fetched fetch_property(State& st) {
  Display* dpy = st.conn->dpy();
  Fetched f;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads the whole value and deletes it (delete is True); the length is counted in 32-bit units.
  if (XGetWindowProperty(dpy, st.win, st.prop, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &items, &after,
                         &data) != Success) {
    f.kind = Fetched::Kind::refused;
    return f;
  }
  f.kind = Fetched::Kind::data;
  f.type = type;
  if (data) {
    // Xlib hands format-32 items to the client as longs: three atoms are 24 bytes where long has
    // 8.
    std::size_t bytes = items * static_cast<std::size_t>(format == 32 ? sizeof(long) : format / 8);
    // The INCR value only gives a size and is not used. Chunks follow, each read and deleted in
    // turn, until an empty one ends the transfer.
    if (type == st.incr) {
      XFree(data);
      // Deleting the property (done above) asks the owner for the first chunk.
      std::string all;
      while (true) {
        XEvent ev;
        bool got = false;
        auto deadline = Clock::now() + kReplyTimeout;
        while (wait_window_event(st, PropertyNotify, ev, deadline)) {
          // Our own deletions come back as PropertyDelete and are skipped; only a new value is a
          // chunk.
          if (ev.xproperty.atom == st.prop && ev.xproperty.state == PropertyNewValue) {
            got = true;
            break;
          }
        }
        if (!got) {
          f.kind = Fetched::Kind::timeout;
          return f;
        }
        unsigned char* chunk = nullptr;
        Atom ctype = None;
        if (XGetWindowProperty(dpy, st.win, st.prop, 0, 0x1FFFFFFF, True, AnyPropertyType, &ctype, &format, &items,
                               &after, &chunk) != Success) {
          f.kind = Fetched::Kind::refused;
          return f;
        }
        std::size_t n = chunk ? items * static_cast<std::size_t>(format == 32 ? sizeof(long) : format / 8) : 0;
        if (chunk) {
          all.append(reinterpret_cast<char*>(chunk), n);
          XFree(chunk);
        }
        // The reported type is that of the last chunk read.
        f.type = ctype;
        if (n == 0) break;
      }
      f.data = std::move(all);
      return f;
    }
    f.data.assign(reinterpret_cast<char*>(data), bytes);
    XFree(data);
  }
  return f;
}

// Asks the owner for the text in one form; the answer, a refusal, or no answer in time.
Fetched convert(State& st, Atom target) {
  Display* dpy = st.conn->dpy();
  // With the property emptied first, what fetch_property reads can only be the owner's answer to
  // this request.
  XDeleteProperty(dpy, st.win, st.prop);
  XConvertSelection(dpy, st.clipboard, target, st.prop, st.win, CurrentTime);
  XFlush(dpy);
  XEvent ev;
  auto deadline = Clock::now() + kReplyTimeout;
  while (wait_window_event(st, SelectionNotify, ev, deadline)) {
    // Notifications about other selections are skipped.
    if (ev.xselection.selection != st.clipboard) continue;
    if (ev.xselection.property == None) return {Fetched::Kind::refused, None, {}};
    // Property changes queued so far are from before the answer; an incremental transfer
    // must only see the chunks that follow.
    XEvent stale;
    // Events queued so far are dropped.
    while (XCheckTypedWindowEvent(st.conn->dpy(), st.win, PropertyNotify, &stale)) {
    }
    return fetch_property(st);
  }
  return {};
}

// Besides UTF8_STRING and STRING, the TEXT type and the MIME type text/plain;charset=utf-8 are
// taken as text.
bool is_text_type(const State& st, Atom type) {
  return type == st.utf8 || type == XA_STRING || type == st.text_atom || type == st.text_plain_utf8;
}

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::unique_ptr<x11::Conn> conn) : pump_(std::move(conn)) {}
  // The pump is stopped in the body, before any member is destroyed; its callbacks hold their own
  // reference to the State.
  ~X11Clipboard() override { pump_.stop(); }

  // Creates the window, interns the atoms and sizes the chunks, and only then starts the pump.
  Status start() {
    x11::Conn& c = pump_.conn();
    Display* dpy = c.dpy();
    st_->conn = &c;
    // The window is never mapped; PropertyChangeMask on it is what lets fetch_property see
    // incoming INCR chunks.
    st_->win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy, st_->win, PropertyChangeMask);
    st_->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    st_->targets = XInternAtom(dpy, "TARGETS", False);
    st_->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    st_->text_atom = XInternAtom(dpy, "TEXT", False);
    st_->incr = XInternAtom(dpy, "INCR", False);
    st_->text_plain_utf8 = XInternAtom(dpy, "text/plain;charset=utf-8", False);
    st_->prop = XInternAtom(dpy, "QM_CLIPBOARD_IN", False);
    long max = XExtendedMaxRequestSize(dpy);
    if (max <= 0) max = XMaxRequestSize(dpy);
    // Request sizes are in 4-byte units; 1024 bytes are left for the request itself, with a cap of
    // 256 KiB. A maximum of 65535 units gives 261116 bytes, and a large extended maximum gives
    // 262144.
    st_->chunk = static_cast<std::size_t>(std::min<long>(max * 4 - 1024, 256 * 1024));
    if (c.sync_error() != 0) return Error("Cannot create the clipboard window");
    auto st = st_;
    // on_event handles each event, and the third callback drops idle transfers and reports whether
    // any remain.
    return pump_.start({
        [st](XEvent& ev) { on_event(*st, ev); },
        nullptr,
        [st] { return drop_stale_transfers(*st); },
    });
  }

  ClipboardRead read_text() override {
    auto st = st_;
    auto out = pump_.ask(
        [st]() -> ClipboardRead {
          Display* dpy = st->conn->dpy();
          Window owner = XGetSelectionOwner(dpy, st->clipboard);
          if (owner == None) return {ClipboardRead::Kind::no_text, {}, "The clipboard is empty"};
          // When we own the selection, the text is answered from memory. A conversion to ourselves
          // could not be answered, since this pump thread is busy waiting.
          if (owner == st->win) {
            if (st->owned) return {ClipboardRead::Kind::text, st->text, {}};
            return {ClipboardRead::Kind::no_text, {}, "The clipboard is empty"};
          }
          auto no_answer = [&]() -> ClipboardRead {
            return {ClipboardRead::Kind::failed,
                    {},
                    st->conn->broken() ? "Connection to the X server lost" : "The clipboard owner did not answer"};
          };
          // What the owner offers: an image or files are no text.
          std::vector<Atom> wanted = {st->utf8, static_cast<Atom>(XA_STRING)};
          // If TARGETS is refused or is not an atom list, the defaults UTF8_STRING and then STRING
          // are tried.
          Fetched offered = convert(*st, st->targets);
          if (offered.kind == Fetched::Kind::timeout) return no_answer();
          if (offered.kind == Fetched::Kind::data && offered.type == XA_ATOM) {
            std::vector<Atom> list(offered.data.size() / sizeof(long));
            for (std::size_t i = 0; i < list.size(); ++i) {
              long v = 0;
              std::memcpy(&v, offered.data.data() + i * sizeof(long), sizeof(long));
              list[i] = static_cast<Atom>(v);
            }
            auto has = [&](Atom a) { return std::find(list.begin(), list.end(), a) != list.end(); };
            wanted.clear();
            // UTF-8 forms come first and STRING is the fallback. A list with none of them leaves
            // nothing to try, which gives no_text.
            if (has(st->utf8))
              wanted.push_back(st->utf8);
            else if (has(st->text_plain_utf8))
              wanted.push_back(st->text_plain_utf8);
            if (has(XA_STRING)) wanted.push_back(XA_STRING);
          }
          for (Atom target : wanted) {
            Fetched f = convert(*st, target);
            // No answer ends the whole read; a refusal, or data of a non-text type, moves on to
            // the next form.
            if (f.kind == Fetched::Kind::timeout) return no_answer();
            if (f.kind == Fetched::Kind::refused || !is_text_type(*st, f.type)) continue;
            std::string text = (f.type == XA_STRING) ? utf8_from_latin1(f.data) : std::move(f.data);
            return {ClipboardRead::Kind::text, std::move(text), {}};
          }
          return {ClipboardRead::Kind::no_text, {}, "The clipboard holds no text"};
        },
        10s);
    // An empty result means the pump thread did not run the read within the ten seconds.
    if (!out) return {ClipboardRead::Kind::failed, {}, "The clipboard thread did not answer"};
    return std::move(*out);
  }

  Status write_text(std::string_view text) override {
    auto st = st_;
    auto out = pump_.ask([st, copy = std::string(text)]() mutable -> Status {
      Display* dpy = st->conn->dpy();
      st->text = std::move(copy);
      st->owned = true;
      // The generation is raised before taking the selection, so wait_fetched waits for this text
      // and a delivery of the old one no longer counts.
      st->new_generation();
      XSetSelectionOwner(dpy, st->clipboard, st->win, CurrentTime);
      // A second call checks that the server really made our window the owner; if not, the text is
      // dropped.
      if (XGetSelectionOwner(dpy, st->clipboard) != st->win) {
        st->owned = false;
        st->text.clear();
        return Error(st->conn->broken() ? "Connection to the X server lost" : "Cannot take the clipboard");
      }
      return {};
    });
    if (!out) return Error("The clipboard thread did not answer");
    return std::move(*out);
  }

  Status clear() override {
    auto st = st_;
    auto out = pump_.ask([st]() -> Status {
      Display* dpy = st->conn->dpy();
      st->owned = false;
      st->text.clear();
      // A new generation, so a delivery still under way for the dropped text no longer counts.
      st->new_generation();
      XSetSelectionOwner(dpy, st->clipboard, None, CurrentTime);
      if (XGetSelectionOwner(dpy, st->clipboard) != None)
        return Error(st->conn->broken() ? "Connection to the X server lost" : "Cannot clear the clipboard");
      return {};
    });
    if (!out) return Error("The clipboard thread did not answer");
    return std::move(*out);
  }

  // Returns fetched when the current generation was served at or after since. Otherwise it returns
  // taken_over if another program took the selection during this generation, and not_fetched if
  // not.
  Fetch wait_fetched(Clock::time_point since, Clock::time_point deadline) override {
    std::unique_lock lock(st_->mu);
    if (st_->cv.wait_until(lock, deadline,
                           [&] { return st_->served_generation == st_->generation && st_->served_at >= since; }))
      return Fetch::fetched;
    return st_->lost_generation == st_->generation ? Fetch::taken_over : Fetch::not_fetched;
  }

 private:
  x11::Pump pump_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace

// Opens a connection of its own and starts the clipboard; an error from either step is returned.
Result<std::shared_ptr<Clipboard>> make_x11_clipboard() {
  auto conn = x11::Conn::open();
  if (!conn) return conn.error();
  auto cb = std::make_shared<X11Clipboard>(std::move(*conn));
  if (auto st = cb->start(); !st) return st.error();
  return std::shared_ptr<Clipboard>(std::move(cb));
}

}  // namespace qm::platform::linux_backend
