// The web-view shell on GTK3 + WebKitGTK 4.1. Every GTK and WebKit call runs on the main thread
// (the thread that calls run()); the public operations may be called from any thread. The pages
// are served under "qm://app" (page_scheme.h); the bridge is page_bridge.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web_shell.h"

namespace qm::platform::linux_gtk {

class WebShellGtk final : public WebShell {
 public:
  WebShellGtk();
  ~WebShellGtk() override;
  WebShellGtk(const WebShellGtk&) = delete;
  WebShellGtk& operator=(const WebShellGtk&) = delete;

  Result<int> run(ShellConfig config) override;
  void quit(int code) override;

  Status create_window(const WindowOptions& options) override;
  Status focus_window(std::string_view label) override;
  std::optional<MonitorSize> primary_monitor() override;
  void register_plugin_command(std::string key, CommandHandler handler) override;
  void post(std::function<void()> work) override;
  bool on_main_thread() const override;
  SharedState& shared_state() override;

  Status emit_all(std::string_view event, const nlohmann::json& payload = nullptr) override;
  Status emit_via(std::string_view label, std::string_view event, const nlohmann::json& payload = nullptr) override;
  bool has_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;

  // Main thread only; for tests and diagnostics.
  std::optional<unsigned long> x11_window_id(std::string_view label);
  std::string current_uri(std::string_view label);
  std::string page_title(std::string_view label);
  bool is_visible(std::string_view label);
  // Runs script as the body of an async function in the page's own world (so `await` works and the
  // page's globals are there); done gets the returned value as JSON text ("null" for undefined), or
  // the exception's or the view's error. done is called once, on the main thread.
  void evaluate(std::string_view label, const std::string& script, std::function<void(Result<std::string>)> done);
  // Loads a document under a foreign address into a window, letting that one navigation through the
  // policy (tests of the refusals for pages that are not ours).
  Status load_foreign_html(std::string_view label, const std::string& html, const std::string& base_uri);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform::linux_gtk
