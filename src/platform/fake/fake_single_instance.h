// In-memory running instance: processes of one session share a table of names; a show request
// waits for the holder's event loop, which the test runs with deliver().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/single_instance.h"

namespace qm::platform::fake {

class FakeSingleInstance final : public SingleInstance {
 public:
  FakeSingleInstance();  // a process alone in a session of its own
  ~FakeSingleInstance() override;
  FakeSingleInstance(const FakeSingleInstance&) = delete;
  FakeSingleInstance& operator=(const FakeSingleInstance&) = delete;

  Result<InstanceClaim> claim(const std::string& name, std::function<void()> on_show) override;

  // Test controls.
  // Another process in the same session.
  std::shared_ptr<FakeSingleInstance> another_process() const;
  // The session is gone: every claim of its processes fails with the reason ("" for none).
  void fail_session(std::string reason);
  // This process's event loop: runs the show requests that have reached it; answers how many.
  int deliver();

  struct Process {
    std::mutex mu;
    std::function<void()> on_show;
    int pending = 0;
  };
  struct Session {
    std::mutex mu;
    std::string fail;
    std::map<std::string, std::weak_ptr<Process>> names;
  };

 private:
  explicit FakeSingleInstance(std::shared_ptr<Session> session);

  std::shared_ptr<Session> session_;
  std::shared_ptr<Process> me_ = std::make_shared<Process>();
  bool claimed_ = false;
  std::string held_;
};

}  // namespace qm::platform::fake
