// In-memory clipboard with injectable failures; "other" content stands for an image or files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace qm::platform::fake {

class FakeClipboard final : public Clipboard {
 public:
  ClipboardRead read_text() override;
  Status write_text(std::string_view text) override;
  Status clear() override;
  Fetch wait_fetched(std::chrono::steady_clock::time_point since,
                     std::chrono::steady_clock::time_point deadline) override;

  // Test controls.
  void set_text(std::optional<std::string> text);  // nullopt: empty
  void set_other();                                // something that is not text
  std::optional<std::string> text();
  bool holds_other();
  // What another program pasting now would get; marks the last written text as fetched (from us,
  // unless another program has taken the clipboard over).
  std::optional<std::string> fetch();
  // Another program takes the clipboard over with the text it read from it, as a clipboard
  // manager does; `after_each_write`: it does so again after every write from now on.
  void take_over(bool after_each_write = false);
  void fail_read(bool fail);
  void fail_write(bool fail);
  // The n-th write from now (0 = the next one) fails; -1 turns it off.
  void fail_write_at(int n);
  void fail_clear(bool fail);
  std::vector<std::string> writes();
  int clears();
  // When each write and each clear happened, in order.
  std::vector<std::chrono::steady_clock::time_point> write_times();
  std::vector<std::chrono::steady_clock::time_point> clear_times();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
  bool other_ = false;
  bool taken_ = false, take_after_writes_ = false;
  std::optional<std::chrono::steady_clock::time_point> fetched_;
  bool fail_read_ = false, fail_write_ = false, fail_clear_ = false;
  int fail_write_at_ = -1;
  std::vector<std::string> writes_;
  int clears_ = 0;
  std::vector<std::chrono::steady_clock::time_point> write_times_, clear_times_;
};

}  // namespace qm::platform::fake
