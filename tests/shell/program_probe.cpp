// quillmoran-probe: the real program, with a UNIX socket for tests once start-up is done. The socket's
// path is the environment variable QM_PROBE_SOCKET; it is created only after start-up completed, so
// that a connection to it means the program runs. One JSON request per line, one answer line each:
//   {"eval":"main","js":"return document.title"}  ->  {"ok":<the value>} or {"error":"<text>"}
//     (js is the body of an async function run in the page's own world: `await` works)
//   {"window":"main"}  ->  {"ok":{"xid":<X11 window id or null>,"visible":<bool>}}
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/linux/web_shell_gtk.h"
#include "shell/program.h"

namespace {

using qm::platform::linux_gtk::WebShellGtk;
using json = nlohmann::json;

// One request, answered on the main thread; the caller waits for the answer.
json answer(WebShellGtk& shell, const std::string& line) {
  json req = json::parse(line, nullptr, false);
  if (!req.is_object()) return {{"error", "the request is not a JSON object"}};
  auto done = std::make_shared<std::promise<json>>();
  auto result = done->get_future();
  if (req.contains("eval") && req["eval"].is_string() && req.contains("js") && req["js"].is_string()) {
    shell.post([&shell, done, label = req["eval"].get<std::string>(), js = req["js"].get<std::string>()] {
      shell.evaluate(label, js, [done](qm::Result<std::string> r) {
        if (!r) {
          done->set_value({{"error", r.error().text()}});
          return;
        }
        json value = json::parse(*r, nullptr, false);
        if (value.is_discarded())
          done->set_value({{"error", "the result is not JSON: " + *r}});
        else
          done->set_value({{"ok", std::move(value)}});
      });
    });
  } else if (req.contains("window") && req["window"].is_string()) {
    shell.post([&shell, done, label = req["window"].get<std::string>()] {
      if (!shell.has_window(label)) {
        done->set_value({{"error", "window not found"}});
        return;
      }
      const auto xid = shell.x11_window_id(label);
      done->set_value({{"ok", {{"xid", xid ? json(*xid) : json(nullptr)}, {"visible", shell.is_visible(label)}}}});
    });
  } else {
    return {{"error", "unknown request"}};
  }
  return result.get();
}

void serve_connection(WebShellGtk& shell, int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      const std::string out = answer(shell, line).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      for (std::size_t at = 0; at < out.size();) {
        const ssize_t w = ::write(fd, out.data() + at, out.size() - at);
        if (w <= 0) break;
        at += static_cast<std::size_t>(w);
      }
    }
  }
  ::close(fd);
}

void start_probe(WebShellGtk& shell) {
  const char* path = std::getenv("QM_PROBE_SOCKET");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "probe: socket path too long\n");
    return;
  }
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    std::perror("probe: socket");
    return;
  }
  // The process ends with _exit: these threads are never joined.
  std::thread([&shell, fd] {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && errno == EINTR) continue;
      if (c < 0) return;
      std::thread(serve_connection, std::ref(shell), c).detach();
    }
  }).detach();
}

}  // namespace

int main() {
  qm::shell::ProgramHooks hooks;
  hooks.on_started = start_probe;
  qm::shell::run_program(hooks);
}
