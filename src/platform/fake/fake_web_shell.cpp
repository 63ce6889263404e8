#include "platform/fake/fake_web_shell.h"

#include <future>

namespace qm::platform::fake {

Result<int> FakeWebShell::run(ShellConfig config) {
  {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
    main_thread_ = std::this_thread::get_id();
    quit_ = false;
  }
  for (const auto& w : config_.windows)
    if (Status s = create_window(w); !s) return Error("Failed to create window " + w.label + ": " + s.error().text(), s.error());
  if (config_.setup) {
    if (Status s = config_.setup(*this); !s) return s.error();
  }
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_ || !posted_.empty(); });
      work.swap(posted_);
      if (work.empty() && quit_) return exit_code_;
    }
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
  windows_.push_back({options, options.visible});
  return {};
}

Status FakeWebShell::focus_window(std::string_view label) { return show_window(label); }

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

Status FakeWebShell::emit_all(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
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
  return {};
}

Status FakeWebShell::hide_window(std::string_view label) {
  std::lock_guard lock(mu_);
  Win* w = find(label);
  if (!w) return Error("window not found");
  w->visible = false;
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
    if (work.empty()) return;
    for (auto& w : work) w();
  }
}

CommandResult FakeWebShell::builtin(const CommandCall& call) {
  if (call.name == "plugin:app|version") return nlohmann::json(config_.app_version);
  if (call.name == "plugin:app|name") return nlohmann::json(config_.app_name);
  if (call.name == "plugin:window|hide") {
    (void)hide_window(call.window);
    return nlohmann::json(nullptr);
  }
  if (call.name == "plugin:window|show") {
    (void)show_window(call.window);
    return nlohmann::json(nullptr);
  }
  if (call.name == "plugin:window|set_shadow" || call.name == "plugin:window|minimize" ||
      call.name == "plugin:window|start_dragging")
    return nlohmann::json(nullptr);
  return Error(call.name + " is not supported by this shell");
}

CommandResult FakeWebShell::call(std::string_view window, std::string name, nlohmann::json args, bool local) {
  if (!has_window(window)) return Error("window not found");
  CommandCall c{std::string(window), std::move(name), std::move(args), local};
  if (!local) return Error("Commands are only answered for the application's own pages");
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto fut = answer->get_future();
  auto once = std::make_shared<std::once_flag>();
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
      [this](const CommandCall& cc) { return builtin(cc); });
  for (int i = 0; i < 500; ++i) {
    if (fut.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return fut.get();
    drain();
  }
  return Error("The command was not answered");
}

}  // namespace qm::platform::fake
