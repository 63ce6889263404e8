// In-memory URL opener: a machine whose handlers take the addresses of some schemes.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/url_opener.h"

namespace qm::platform::fake {

class FakeUrlOpener final : public UrlOpener {
 public:
  Status open(std::string_view url) override;

  // Test controls. By default "http" and "https" have a handler.
  void set_schemes(std::set<std::string> lower_case_schemes);
  void fail(std::string reason);  // "" for none: the handler cannot be started
  // The addresses opened since the last call, oldest first.
  std::vector<std::string> take_opened();

 private:
  std::mutex mu_;
  std::set<std::string> schemes_{"http", "https"};
  std::string fail_;
  std::vector<std::string> opened_;
};

}  // namespace qm::platform::fake
