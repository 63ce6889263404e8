// In-memory notification area: keeps the icon that was built and plays the user's clicks on it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace qm::platform::fake {

class FakeTray final : public TrayFacility {
 public:
  Result<std::unique_ptr<TrayIcon>> create(TrayOptions options) override;
  bool host_present() override;

  // Test controls, about the icon built last.
  void fail_create(std::string reason);  // "" for none
  // A notification area comes or goes (there is one until a test says otherwise).
  void set_host_present(bool present);
  int created();
  bool shown();  // built and not dropped
  std::string tooltip();
  TrayImage image();
  // The user's left button over the icon: going down does nothing, coming up activates.
  void press_left();
  void release_left();
  // Another button, or a scroll, over the icon: nothing.
  void other_click();
  // A right click opens the menu: the texts of its items (empty when no icon is shown).
  std::vector<std::string> open_menu();
  // Chooses the item with this text in the open menu; false when there is none.
  bool choose(const std::string& text);

  struct State {
    std::mutex mu;
    std::string fail;
    int created = 0;
    std::uint64_t generation = 0;  // of the icon built last
    bool shown = false;
    bool menu_open = false;
    bool host = true;
    TrayOptions options;
  };

 private:
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace qm::platform::fake
