/*
 * Fakes single-instance claims with a session table mapping names to weak pointers at each
 * process's state. The first claim of a name stores this process there; a later claim from another
 * process of the session adds a pending show request to the live holder, which the holder runs
 * with deliver(). Destroying the holder frees its name.
 */
#include "platform/fake/fake_single_instance.h"

namespace qm::platform::fake {

FakeSingleInstance::FakeSingleInstance() : FakeSingleInstance(std::make_shared<Session>()) {}

FakeSingleInstance::FakeSingleInstance(std::shared_ptr<Session> session) : session_(std::move(session)) {}

FakeSingleInstance::~FakeSingleInstance() {
  if (held_.empty()) return;
  std::lock_guard lock(session_->mu);
  auto it = session_->names.find(held_);
  if (it != session_->names.end() && it->second.lock() == me_) session_->names.erase(it);
}

Result<InstanceClaim> FakeSingleInstance::claim(const std::string& name, std::function<void()> on_show) {
  if (auto st = check_instance_name(name); !st) return st.error();
  // claimed_ is set before the session check, so a claim that failed on the session still counts
  // as made.
  if (claimed_) return Error("The running instance's name was claimed already");
  claimed_ = true;
  std::shared_ptr<Process> holder;
  {
    std::lock_guard lock(session_->mu);
    if (!session_->fail.empty()) return Error(session_->fail);
    // operator[] inserts an empty entry for a new name; an expired holder also reads as null, so
    // its name is claimed afresh.
    holder = session_->names[name].lock();
    if (!holder) {
      {
        std::lock_guard me(me_->mu);
        me_->on_show = std::move(on_show);
      }
      session_->names[name] = me_;
      held_ = name;
      return InstanceClaim::first;
    }
  }
  std::lock_guard lock(holder->mu);
  ++holder->pending;
  return InstanceClaim::running;
}

std::shared_ptr<FakeSingleInstance> FakeSingleInstance::another_process() const {
  return std::shared_ptr<FakeSingleInstance>(new FakeSingleInstance(session_));
}

void FakeSingleInstance::fail_session(std::string reason) {
  std::lock_guard lock(session_->mu);
  session_->fail = std::move(reason);
}

int FakeSingleInstance::deliver() {
  std::function<void()> f;
  int n = 0;
  {
    std::lock_guard lock(me_->mu);
    f = me_->on_show;
    n = me_->pending;
    me_->pending = 0;
  }
  for (int i = 0; i < n; ++i)
    if (f) f();
  return n;
}

}  // namespace qm::platform::fake
