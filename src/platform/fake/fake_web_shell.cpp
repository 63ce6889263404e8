/*
 * Plays the web shell in memory: windows are records in windows_, emitted events are appended to
 * events_, and posted work runs on whatever thread calls run() or drain(). run() creates the
 * configured windows, runs the setup hook, then loops on a condition variable until quit() has
 * been called and no work is left. call() builds a page message the way a page would, parses it,
 * routes it to a plugin handler or a built-in command, and waits for the reply while draining
 * posted work itself, so handlers that answer through post() still finish. Every state change
 * happens under mu_, which find() expects its caller to hold.
 */
#include "platform/fake/fake_web_shell.h"

#include <future>

#include "common/text.h"
#include "platform/bridge_message.h"

namespace qm::platform::fake {

// Looks its record up by label on every call, so it follows changes made through the shell; it
// holds a reference to the shell and must not outlive it.
class FakeWebShell::Window final : public BuiltinWindow {
 public:
  Window(FakeWebShell& shell, WindowOptions options) : shell_(shell), options_(std::move(options)) {}

  const WindowOptions& options() const override { return options_; }
  // The Status is dropped, so showing or hiding a window whose record is gone does nothing.
  void show() override { (void)shell_.show_window(options_.label); }
  void hide() override { (void)shell_.hide_window(options_.label); }
  void minimize() override {
    std::lock_guard lock(shell_.mu_);
    if (Win* w = shell_.find(options_.label)) w->minimized = true;
  }
  void toggle_maximize() override {
    std::lock_guard lock(shell_.mu_);
    if (Win* w = shell_.find(options_.label)) w->maximized = !w->maximized;
  }
  Status start_dragging() override { return {}; }
  std::string title() const override { return options_.title; }
  bool is_visible() const override { return shell_.visible(options_.label); }
  bool is_maximized() const override {
    std::lock_guard lock(shell_.mu_);
    const Win* w = shell_.find(options_.label);
    return w && w->maximized;
  }
  bool is_focused() const override {
    std::lock_guard lock(shell_.mu_);
    return shell_.focused_ == options_.label;
  }
  int scale_factor() const override { return 1; }
  // Both are fixed: scale 1, and the size from the options, not changed by maximizing.
  PixelSize physical_size() const override { return {options_.width, options_.height}; }

 private:
  FakeWebShell& shell_;
  const WindowOptions options_;
};

Result<int> FakeWebShell::run(ShellConfig config) {
  {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
    main_thread_ = std::this_thread::get_id();
    quit_ = false;
  }
  // A failing window stops run() before the setup hook, with the label in the error text.
  for (const auto& w : config_.windows)
    if (Status s = create_window(w); !s)
      return Error("Failed to create window " + w.label + ": " + s.error().text(), s.error());
  if (config_.setup) {
    if (Status s = config_.setup(*this); !s) return s.error();
  }
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::unique_lock lock(mu_);
      // Work posted before or after quit() still runs. For example, quit(3) then post(f): the next
      // pass takes f and runs it, and the pass after finds nothing and returns 3.
      cv_.wait(lock, [&] { return quit_ || !posted_.empty(); });
      work.swap(posted_);
      if (work.empty() && quit_) return exit_code_;
    }
    // Run outside the lock, so the work may post more work or call quit().
    for (auto& w : work) w();
  }
}

void FakeWebShell::quit(int code) {
  std::lock_guard lock(mu_);
  quit_ = true;
  exit_code_ = code;
  cv_.notify_all();
}

FakeWebShell::Win* FakeWebShell::find(std::string_view label) {
  for (auto& w : windows_)
    if (w.options.label == label) return &w;
  return nullptr;
}

Status FakeWebShell::create_window(const WindowOptions& options) {
  std::lock_guard lock(mu_);
  if (fail_create_) return Error(*fail_create_);
  if (options.label.empty()) return Error("A window needs a label");
  if (find(options.label)) return Error("a window with the label \"" + options.label + "\" already exists");
  // The record starts visible only when the options say so.
  windows_.push_back({options, options.visible});
  // Focus goes to a new window only when it is visible, accepts focus and asks for it.
  if (options.visible && options.accept_focus && options.focus) focused_ = options.label;
  return {};
}

Status FakeWebShell::focus_window(std::string_view label) {
  std::lock_guard lock(mu_);
  Win* w = find(label);
  if (!w) return Error("window not found");
  // Focusing a hidden window shows it, and it takes the focus whatever its accept_focus and focus
  // options say.
  w->visible = true;
  focused_ = w->options.label;
  return {};
}

std::optional<MonitorSize> FakeWebShell::primary_monitor() {
  std::lock_guard lock(mu_);
  return monitor_;
}

void FakeWebShell::register_plugin_command(std::string key, CommandHandler handler) {
  std::lock_guard lock(mu_);
  plugin_handlers_[std::move(key)] = std::move(handler);
}

void FakeWebShell::post(std::function<void()> work) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(work));
  cv_.notify_all();
}

bool FakeWebShell::on_main_thread() const {
  std::lock_guard lock(mu_);
  return std::this_thread::get_id() == main_thread_;
}

SharedState& FakeWebShell::shared_state() {
  return shared_;
}

int FakeWebShell::next_listener_id() {
  std::lock_guard lock(mu_);
  // Identifiers start at 1 and grow by one per call.
  return next_listener_++;
}

Status FakeWebShell::emit_all(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  // An empty label marks an event sent to every window.
  events_.push_back({"", std::string(event), payload});
  return {};
}

Status FakeWebShell::emit_via(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  if (!find(label)) return Error("window not found");
  events_.push_back({std::string(label), std::string(event), payload});
  return {};
}

bool FakeWebShell::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return find(label) != nullptr;
}

Status FakeWebShell::show_window(std::string_view label) {
  std::lock_guard lock(mu_);
  Win* w = find(label);
  if (!w) return Error("window not found");
  w->visible = true;
  // A window that does not take focus becomes visible without changing which window has it.
  if (w->options.accept_focus && w->options.focus) focused_ = w->options.label;
  return {};
}

Status FakeWebShell::hide_window(std::string_view label) {
  std::lock_guard lock(mu_);
  Win* w = find(label);
  if (!w) return Error("window not found");
  w->visible = false;
  // Hiding the focused window leaves no window focused.
  if (focused_ == label) focused_.clear();
  return {};
}

void FakeWebShell::set_primary_monitor(std::optional<MonitorSize> m) {
  std::lock_guard lock(mu_);
  monitor_ = m;
}

void FakeWebShell::fail_create(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  fail_create_ = std::move(error);
}

std::optional<WindowOptions> FakeWebShell::window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (const Win* w = find(label)) return w->options;
  return std::nullopt;
}

bool FakeWebShell::visible(std::string_view label) {
  std::lock_guard lock(mu_);
  const Win* w = find(label);
  return w && w->visible;
}

bool FakeWebShell::minimized(std::string_view label) {
  std::lock_guard lock(mu_);
  const Win* w = find(label);
  return w && w->minimized;
}

std::vector<RecordedEvent> FakeWebShell::events() {
  std::lock_guard lock(mu_);
  return events_;
}

void FakeWebShell::drain() {
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(posted_);
    }
    // Loops until a pass finds nothing, so work posted by running work also runs before drain()
    // returns.
    if (work.empty()) return;
    for (auto& w : work) w();
  }
}

CommandResult FakeWebShell::call(std::string_view window, std::string name, nlohmann::json args, bool local) {
  // The window is checked before locality, so an unknown window reads "window not found" even for
  // a foreign page.
  if (!has_window(window)) return Error("window not found");
  if (!local) return Error(kForeignPageRefusal);
  PageMessage message;
  message.is_object = true;
  // The name goes in as a JSON string; the replace handler substitutes invalid UTF-8 instead of
  // throwing.
  message.cmd_json = nlohmann::json(std::move(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Null args are sent as a message with no arguments at all.
  message.has_args = !args.is_null();
  message.args_json = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto parsed = parse_page_message(std::string(window), message);
  if (!parsed) return parsed.error();
  const CommandCall& c = parsed.value();
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto fut = answer->get_future();
  auto once = std::make_shared<std::once_flag>();
  // Only the first reply reaches the promise: a second set_value on a std::promise would throw.
  CommandReply reply = [answer, once](CommandResult r) {
    std::call_once(*once, [&] { answer->set_value(std::move(r)); });
  };
  route_command(
      config_, c, std::move(reply),
      [this](const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = plugin_handlers_.find(key);
        return it != plugin_handlers_.end() ? it->second : CommandHandler{};
      },
      [this](const CommandCall& cc, CommandReply r) {
        std::optional<WindowOptions> options = this->window(cc.window);
        std::optional<Window> w;
        // If the window record is gone by now, the built-in command gets nullptr.
        if (options) w.emplace(*this, std::move(*options));
        run_builtin(*this, w ? &*w : nullptr, cc, std::move(r));
      });
  // 500 rounds of 10 ms waits give about five seconds; each round drains posted work, so a reply
  // that is produced through post() can arrive.
  for (int i = 0; i < 500; ++i) {
    if (fut.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      CommandResult r = fut.get();
      if (r) return r;
      // The page reads an error text as UTF-8, as the real bridge hands it over.
      Error e = std::move(r).error();
      e.message = lossy_utf8(e.message);
      return e;
    }
    drain();
  }
  return Error("The command was not answered");
}

}  // namespace qm::platform::fake
