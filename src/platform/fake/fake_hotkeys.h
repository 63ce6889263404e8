// In-memory hotkey facility: registrations, foreign grabs and events under the test's control.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkey.h"

namespace qm::platform::fake {

class FakeHotkeys final : public HotkeyBackend {
 public:
  FakeHotkeys();

  Result<std::unique_ptr<HotkeyRegistry>> create_registry() override;
  HotkeyPoll try_recv() override;
  HotkeyPoll recv() override;

  // Test controls.
  void fail_create(bool fail);
  void fail_unregister(bool fail);
  // A combination that another program holds: registering it fails.
  void hold_foreign(const HotkeyCombo& combo);
  void release_foreign(const HotkeyCombo& combo);
  // Sends an event for the combination if it is registered; false when it is not.
  bool press(const HotkeyCombo& combo);
  bool release(const HotkeyCombo& combo);
  void send(HotkeyEvent event);
  void close(std::string error);
  std::vector<HotkeyCombo> registered();
  std::optional<std::uint32_t> id_of(const HotkeyCombo& combo);
  std::size_t pending();

  struct State;

 private:
  bool emit(const HotkeyCombo& combo, HotkeyState state);
  std::shared_ptr<State> st_;
};

}  // namespace qm::platform::fake
