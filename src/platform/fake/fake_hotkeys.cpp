/*
 * Fakes a hotkey backend whose registries all share one State: registered combinations by id,
 * combinations held by other programs, and an event channel. Each registry keeps the ids it
 * registered and erases them when destroyed, so a dropped registry leaves none of its entries
 * behind. press and release look a combination up in the table and push an event carrying its id;
 * try_recv, recv and send use the channel without taking the state mutex.
 */
#include "platform/fake/fake_hotkeys.h"

#include <algorithm>

namespace qm::platform::fake {

struct FakeHotkeys::State {
  std::mutex mu;
  // Ids start at 1 and are never reused, so an old id does not match a later registration.
  std::uint32_t next_id = 1;
  std::map<std::uint32_t, HotkeyCombo> registered;
  std::vector<HotkeyCombo> foreign;
  HotkeyChannel channel;
  bool fail_create = false;
  bool fail_unregister = false;
};

namespace {

class FakeRegistry final : public HotkeyRegistry {
 public:
  explicit FakeRegistry(std::shared_ptr<FakeHotkeys::State> st) : st_(std::move(st)) {}
  ~FakeRegistry() override {
    std::lock_guard lock(st_->mu);
    for (auto id : mine_) st_->registered.erase(id);
  }

  Result<std::uint32_t> register_hotkey(const HotkeyCombo& combo) override {
    std::lock_guard lock(st_->mu);
    // Foreign grabs are checked first, then registrations from every registry, so a combination is
    // registered at most once across all of them.
    if (std::find(st_->foreign.begin(), st_->foreign.end(), combo) != st_->foreign.end())
      return Error("combination " + describe(combo) + " is held by another program");
    for (auto& [id, c] : st_->registered)
      if (c == combo) return Error("combination " + describe(combo) + " is already registered");
    auto id = st_->next_id++;
    st_->registered.emplace(id, combo);
    mine_.push_back(id);
    return id;
  }

  Status unregister_hotkey(std::uint32_t id) override {
    std::lock_guard lock(st_->mu);
    // The switch comes before the lookup, so a refused unregister keeps the id in both mine_ and
    // the table.
    if (st_->fail_unregister) return Error("unregister refused");
    auto it = std::find(mine_.begin(), mine_.end(), id);
    // A registry can unregister only ids it made itself; another registry's id is reported as not
    // registered.
    if (it == mine_.end()) return Error("hotkey " + std::to_string(id) + " is not registered");
    mine_.erase(it);
    st_->registered.erase(id);
    return {};
  }

 private:
  std::shared_ptr<FakeHotkeys::State> st_;
  std::vector<std::uint32_t> mine_;
};

}  // namespace

FakeHotkeys::FakeHotkeys() : st_(std::make_shared<State>()) {}

Result<std::unique_ptr<HotkeyRegistry>> FakeHotkeys::create_registry() {
  std::lock_guard lock(st_->mu);
  if (st_->fail_create) return Error("no hotkey connection");
  // The registry shares the state, so it keeps the state alive even after this backend is gone.
  return std::unique_ptr<HotkeyRegistry>(std::make_unique<FakeRegistry>(st_));
}

HotkeyPoll FakeHotkeys::try_recv() {
  return st_->channel.poll();
}
HotkeyPoll FakeHotkeys::recv() {
  return st_->channel.wait();
}

void FakeHotkeys::fail_create(bool fail) {
  std::lock_guard lock(st_->mu);
  st_->fail_create = fail;
}
void FakeHotkeys::fail_unregister(bool fail) {
  std::lock_guard lock(st_->mu);
  st_->fail_unregister = fail;
}
void FakeHotkeys::hold_foreign(const HotkeyCombo& combo) {
  std::lock_guard lock(st_->mu);
  st_->foreign.push_back(combo);
}
void FakeHotkeys::release_foreign(const HotkeyCombo& combo) {
  std::lock_guard lock(st_->mu);
  std::erase(st_->foreign, combo);
}

bool FakeHotkeys::emit(const HotkeyCombo& combo, HotkeyState state) {
  std::lock_guard lock(st_->mu);
  // With one registration per combination, the first match is the only one.
  for (auto& [id, c] : st_->registered) {
    if (c == combo) {
      st_->channel.push({id, state});
      return true;
    }
  }
  return false;
}
bool FakeHotkeys::press(const HotkeyCombo& combo) {
  return emit(combo, HotkeyState::pressed);
}
bool FakeHotkeys::release(const HotkeyCombo& combo) {
  return emit(combo, HotkeyState::released);
}

// The event is pushed as given, even with an id that is not registered.
void FakeHotkeys::send(HotkeyEvent event) {
  st_->channel.push(event);
}
void FakeHotkeys::close(std::string error) {
  st_->channel.close(std::move(error));
}
std::vector<HotkeyCombo> FakeHotkeys::registered() {
  std::lock_guard lock(st_->mu);
  std::vector<HotkeyCombo> out;
  for (auto& [id, c] : st_->registered) out.push_back(c);
  return out;
}
std::optional<std::uint32_t> FakeHotkeys::id_of(const HotkeyCombo& combo) {
  std::lock_guard lock(st_->mu);
  for (auto& [id, c] : st_->registered)
    if (c == combo) return id;
  return std::nullopt;
}
std::size_t FakeHotkeys::pending() {
  return st_->channel.pending();
}

}  // namespace qm::platform::fake
