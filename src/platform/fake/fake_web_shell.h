// An in-memory web shell with the real shell's contract, for tests: windows are records, the event
// loop is the caller's thread, pages are played by the test through call().
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/builtin_commands.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/web_shell.h"

namespace qm::platform::fake {

class FakeWebShell final : public WebShell, private BuiltinHost {
 public:
  FakeWebShell() = default;

  // Creates the declared windows and runs the setup hook, then runs posted work until quit().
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

  // Test controls.
  void set_primary_monitor(std::optional<MonitorSize> m);
  void fail_create(std::optional<std::string> error);
  std::optional<WindowOptions> window(std::string_view label);
  bool visible(std::string_view label);
  bool minimized(std::string_view label);
  std::vector<RecordedEvent> events();
  // Runs the posted work now (on the calling thread).
  void drain();
  // A page of a window calls a command; the answer as the page would get it (handlers that answer
  // later are waited for up to the timeout). The message is read as the real bridge reads it.
  CommandResult call(std::string_view window, std::string name, nlohmann::json args = nlohmann::json::object(),
                     bool local = true);

 private:
  struct Win {
    WindowOptions options;
    bool visible = false;
    bool maximized = false;
    bool minimized = false;  // a minimize was asked for
  };
  class Window;  // a window as the built-in commands see it

  WebShell& shell() override { return *this; }
  const ShellConfig& shell_config() const override { return config_; }
  std::string engine_version() const override { return "0.0.0"; }
  int next_listener_id() override;

  // The window with the label, or nullptr; the caller holds mu_.
  Win* find(std::string_view label);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  ShellConfig config_;
  std::vector<Win> windows_;
  std::vector<RecordedEvent> events_;
  std::vector<std::function<void()>> posted_;
  std::map<std::string, CommandHandler, std::less<>> plugin_handlers_;
  SharedState shared_;
  std::string focused_;  // the label of the window that has the focus
  int next_listener_ = 1;
  std::optional<MonitorSize> monitor_ = MonitorSize{1280, 800};
  std::optional<std::string> fail_create_;
  bool quit_ = false;
  int exit_code_ = 0;
  std::thread::id main_thread_ = std::this_thread::get_id();
};

}  // namespace qm::platform::fake
