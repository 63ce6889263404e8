// In-memory start-at-login entry.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/autostart.h"

namespace qm::platform::fake {

class FakeAutostart final : public Autostart {
 public:
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

  // Test controls.
  void fail_writes(std::string reason);  // "" for none
  // The entry as the user or another program left it: ours but switched off, or one under our
  // name that starts another program.
  void hide_entry();
  void put_foreign_entry();
  bool has_entry();
  int writes();

 private:
  enum class Entry { none, ours, hidden, foreign };
  std::mutex mu_;
  Entry entry_ = Entry::none;
  std::string fail_;
  int writes_ = 0;
};

}  // namespace qm::platform::fake
