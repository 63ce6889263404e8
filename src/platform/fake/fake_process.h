// In-memory process restart: runs the hooks and records the image it would have started.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace qm::platform::fake {

class FakeProcess final : public Process {
 public:
  explicit FakeProcess(std::vector<std::string> argv = {"quillmoran"}) : argv_(std::move(argv)) {}

  void on_restart(std::function<void()> before, std::function<void()> if_failed = {}) override;
  // Success stands for the replaced image: the caller must not go on as if it still ran.
  Status restart() override;

  // Test controls.
  void refuse(std::string reason);     // the restart cannot work: refused before any hook runs
  void fail_exec(std::string reason);  // replacing the image fails after the hooks ran
  int attempts();
  int restarts();  // images replaced
  // Arguments of the image started last (empty before the first restart).
  std::vector<std::string> started_argv();

 private:
  std::mutex mu_;
  std::vector<std::string> argv_;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> hooks_;
  std::string refuse_;
  std::string fail_exec_;
  int attempts_ = 0;
  int restarts_ = 0;
  std::vector<std::string> started_;
};

}  // namespace qm::platform::fake
