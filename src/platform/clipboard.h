// Platform seam: the system clipboard's text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm::platform {

struct ClipboardRead {
  enum class Kind { text, no_text, failed };
  Kind kind = Kind::no_text;
  std::string text;   // kind == text
  std::string error;  // kind == failed (also a short reason for no_text)
};

// What became of the text written last, once it was fetched or the wait for that ended.
enum class Fetch {
  fetched,      // another program fetched it
  not_fetched,  // nobody did, and the clipboard is still ours
  taken_over,   // nobody fetched it from us, and another program holds the clipboard now (a
                // clipboard manager that took it over hands out the text itself, unseen)
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // no_text: the clipboard is empty or holds something that is not text (an image, files).
  // failed: it could not be read (no answer, broken connection, ...).
  virtual ClipboardRead read_text() = 0;
  virtual Status write_text(std::string_view text) = 0;
  virtual Status clear() = 0;
  // Waits until another program has fetched the text written last, at or after `since`, or the
  // deadline passes.
  virtual Fetch wait_fetched(std::chrono::steady_clock::time_point since,
                             std::chrono::steady_clock::time_point deadline) = 0;
};

// Process-wide instance. Until one is installed: a clipboard that fails every operation.
std::shared_ptr<Clipboard> clipboard();
void set_clipboard(std::shared_ptr<Clipboard> c);

}  // namespace qm::platform
