/*
 * Keeps the process-wide Clipboard in a ProcessSlot whose fallback, NoClipboard, fails every read,
 * write and clear with one message.
 */
#include "platform/clipboard.h"

#include "platform/slot.h"

namespace qm::platform {
namespace {

class NoClipboard final : public Clipboard {
 public:
  ClipboardRead read_text() override { return {ClipboardRead::Kind::failed, {}, "No clipboard on this system"}; }
  Status write_text(std::string_view) override { return Error("No clipboard on this system"); }
  Status clear() override { return Error("No clipboard on this system"); }
  // Returns at once, without waiting for the deadline, reporting that no other program fetched the
  // text.
  Fetch wait_fetched(std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point) override {
    return Fetch::not_fetched;
  }
};

using Slot = ProcessSlot<Clipboard, NoClipboard>;

}  // namespace

std::shared_ptr<Clipboard> clipboard() {
  return Slot::get();
}
void set_clipboard(std::shared_ptr<Clipboard> c) {
  Slot::set(std::move(c));
}

}  // namespace qm::platform
