#include "platform/clipboard.h"

#include <atomic>

namespace qm::platform {
namespace {

class NoClipboard final : public Clipboard {
 public:
  ClipboardRead read_text() override {
    return {ClipboardRead::Kind::failed, {}, "No clipboard on this system"};
  }
  Status write_text(std::string_view) override { return Error("No clipboard on this system"); }
  Status clear() override { return Error("No clipboard on this system"); }
  bool wait_fetched(std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point) override { return false; }
};

std::shared_ptr<Clipboard>& slot() {
  static auto* p = new std::shared_ptr<Clipboard>(std::make_shared<NoClipboard>());
  return *p;
}

}  // namespace

std::shared_ptr<Clipboard> clipboard() { return std::atomic_load(&slot()); }
void set_clipboard(std::shared_ptr<Clipboard> c) {
  std::atomic_store(&slot(), c ? std::move(c) : std::make_shared<NoClipboard>());
}

}  // namespace qm::platform
