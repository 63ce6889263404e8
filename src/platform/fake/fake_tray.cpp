/*
 * Records one tray icon in a State that FakeTray shares with every FakeTrayIcon it hands out, all
 * under one mutex. create() stores the options, marks the icon shown and bumps a generation
 * counter, and each icon keeps that generation, so dropping an icon that a later create() replaced
 * leaves the newer one alone. The click methods replay the user: release_left() calls on_activate,
 * and choose() works only after open_menu() has marked the menu open. Callbacks are copied out
 * under the lock and called after it is released, so they may call back into FakeTray without
 * blocking on the non-recursive mutex.
 */
#include "platform/fake/fake_tray.h"

namespace qm::platform::fake {
namespace {

class FakeTrayIcon final : public TrayIcon {
 public:
  // Holding the State through a shared_ptr keeps it alive even when the FakeTray goes first.
  FakeTrayIcon(std::shared_ptr<FakeTray::State> st, std::uint64_t generation)
      : st_(std::move(st)), generation_(generation) {}
  ~FakeTrayIcon() override {
    std::lock_guard lock(st_->mu);
    // A stale icon. For example, with icons of generation 1 and 2 alive, dropping icon 1 finds
    // generation 2 here and changes nothing.
    if (st_->generation != generation_) return;
    st_->shown = false;
    st_->menu_open = false;
    st_->options.on_menu = nullptr;
    st_->options.on_activate = nullptr;
  }
  std::string_view host() const override { return "fake"; }

 private:
  std::shared_ptr<FakeTray::State> st_;
  std::uint64_t generation_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> FakeTray::create(TrayOptions options) {
  if (auto st = check_tray_options(options); !st) return st.error();
  std::lock_guard lock(st_->mu);
  // A reason set through fail_create() makes every create() fail until it is set back to "".
  if (!st_->fail.empty()) return Error(st_->fail);
  ++st_->created;
  st_->options = std::move(options);
  st_->shown = true;
  st_->menu_open = false;
  // The pre-increment stores the new generation before the icon copies it, so the first icon gets
  // generation 1.
  return std::unique_ptr<TrayIcon>(std::make_unique<FakeTrayIcon>(st_, ++st_->generation));
}

bool FakeTray::host_present() {
  std::lock_guard lock(st_->mu);
  return st_->host;
}

void FakeTray::set_host_present(bool present) {
  std::lock_guard lock(st_->mu);
  st_->host = present;
}

void FakeTray::fail_create(std::string reason) {
  std::lock_guard lock(st_->mu);
  st_->fail = std::move(reason);
}
int FakeTray::created() {
  std::lock_guard lock(st_->mu);
  return st_->created;
}
bool FakeTray::shown() {
  std::lock_guard lock(st_->mu);
  return st_->shown;
}
std::string FakeTray::tooltip() {
  std::lock_guard lock(st_->mu);
  return st_->options.tooltip;
}
TrayImage FakeTray::image() {
  std::lock_guard lock(st_->mu);
  return st_->options.icon;
}

void FakeTray::press_left() {}
void FakeTray::other_click() {}

void FakeTray::release_left() {
  std::function<void()> f;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->shown) return;
    f = st_->options.on_activate;
  }
  // Called with the lock released; an empty on_activate does nothing.
  if (f) f();
}

std::vector<std::string> FakeTray::open_menu() {
  std::lock_guard lock(st_->mu);
  std::vector<std::string> texts;
  if (!st_->shown) return texts;
  st_->menu_open = true;
  for (const auto& item : st_->options.menu) texts.push_back(item.text);
  return texts;
}

bool FakeTray::choose(const std::string& text) {
  std::function<void(const std::string&)> f;
  std::string id;
  {
    std::lock_guard lock(st_->mu);
    // A menu that open_menu() has not opened rejects every choice.
    if (!st_->shown || !st_->menu_open) return false;
    bool found = false;
    for (const auto& item : st_->options.menu) {
      // Disabled items are skipped, so an enabled item later in the menu with the same text can
      // still be chosen.
      if (item.text != text || !item.enabled) continue;
      id = item.id;
      f = st_->options.on_menu;
      found = true;
      break;
    }
    if (!found) return false;
    // A successful choice closes the menu, so the next choose() needs another open_menu().
    st_->menu_open = false;
  }
  // The choice counts as made even when no on_menu callback is set.
  if (f) f(id);
  return true;
}

}  // namespace qm::platform::fake
