// Runs the real shell with the embedded interface and the hidden overlay window, and takes orders
// from standard input, one per line, answering "ok" to each:
//   show | hide | main | emit <event> <json payload> | audio <count> <amplitude> | wait_loaded <ms> | quit
// ("main" opens the declared main window as well.)
// At start it prints "overlay <x> <y> <width> <height>".
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "context/app_context.h"
#include "core/overlay_precreate.h"
#include "core/overlay_window.h"
#include "platform/linux/web_shell_gtk.h"

using json = nlohmann::json;

int main() {
  qm::log::init(std::nullopt);
  qm::context::AppContext ctx = qm::context::run_context_thread();
  qm::platform::linux_gtk::WebShellGtk shell;

  std::mutex mu;
  std::condition_variable cv;
  bool loaded = false;
  std::thread orders;

  qm::platform::ShellConfig c = ctx.shell_config();
  c.windows.clear();         // the overlay alone
  c.app_identifier.clear();  // keep nothing on disk
  c.commands = [](const qm::platform::CommandCall&, qm::platform::CommandReply reply) { reply(json(nullptr)); };
  c.setup = [&](qm::platform::WebShell& s) -> qm::Status {
    // The overlay page turns its shadow off once it has loaded.
    s.register_plugin_command("plugin:window|set_shadow",
                              [&](const qm::platform::CommandCall&, qm::platform::CommandReply r) {
                                {
                                  std::lock_guard lock(mu);
                                  loaded = true;
                                }
                                cv.notify_all();
                                r(json(nullptr));
                              });
    // Where and how large start-up makes the overlay.
    const auto p = qm::core::overlay_position(s.primary_monitor());
    const auto o = qm::core::recording_window_options({p.x, p.y});
    if (auto st = qm::core::precreate_recording_window(s); !st) return st;
    std::cout << "overlay " << o.position->x << " " << o.position->y << " " << o.width << " " << o.height << std::endl;
    orders = std::thread([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        if (op == "quit") break;
        if (op == "main") {
          shell.post([&] { (void)shell.create_window(ctx.config.windows.at(0)); });
        } else if (op == "show") {
          (void)shell.show_window("recording");
        } else if (op == "hide") {
          (void)shell.hide_window("recording");
        } else if (op == "emit") {
          std::string name, rest;
          in >> name;
          std::getline(in, rest);
          (void)shell.emit_via("recording", name, rest.empty() ? json(nullptr) : json::parse(rest, nullptr, false));
        } else if (op == "audio") {
          int count = 0;
          double amp = 0;
          in >> count >> amp;
          for (int i = 0; i < count; ++i) {
            json samples = json::array();
            for (int k = 0; k < 512; ++k)
              samples.push_back(amp * std::sin(k * 0.07 + i) * (0.3 + 0.7 * std::fabs(std::sin(k * 0.013 + i * 0.4))));
            (void)shell.emit_via("recording", "audio_data", samples);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
          }
        } else if (op == "wait_loaded") {
          int ms = 0;
          in >> ms;
          std::unique_lock lock(mu);
          // Pages without scripts (the fallback interface) never report.
          if (!ctx.assets->global_script_hashes.empty())
            cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return loaded; });
          std::cout << "loaded " << (loaded ? "yes" : "no") << std::endl;
        }
        std::cout << "ok" << std::endl;
      }
      shell.quit(0);
    });
    return {};
  };
  auto r = shell.run(std::move(c));
  if (orders.joinable()) orders.join();
  if (!r) {
    std::cerr << r.error().text() << std::endl;
    return 1;
  }
  return r.value();
}
