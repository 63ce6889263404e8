// Platform seam: opening an address with the user's default handler (the browser for a web page).
#pragma once

#include <memory>
#include <string_view>

#include "common/result.h"

namespace qm::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the address, unchanged, to the handler of its scheme; never through a shell.
  virtual Status open(std::string_view url) = 0;
};

// True for an absolute "http" or "https" address (scheme in any case) with a non-empty host, an
// optional port of digits, and no blank or control character anywhere.
bool is_openable_web_url(std::string_view url);

// Process-wide instance. Until one is installed every call fails.
std::shared_ptr<UrlOpener> url_opener();
void set_url_opener(std::shared_ptr<UrlOpener> o);

}  // namespace qm::platform
