// The sign-in token at rest: sealed with the key of the platform key store (XSalsa20-Poly1305,
// a fresh nonce each time) and stored as padded standard Base64 of
// "QMTK" | version | nonce | sealed bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace qm::store {

// The sign-in token as a record holds it: the token itself, or none. A stored token that could
// not be opened because the key store did not answer reads as none, and its stored text is kept
// so that a save writes it back unchanged; giving the token any value, none included, drops it.
class SignInToken {
 public:
  SignInToken() = default;
  SignInToken(std::nullopt_t) {}
  SignInToken(std::optional<std::string> token) : token_(std::move(token)) {}
  SignInToken(std::string token) : token_(std::move(token)) {}
  SignInToken(const char* token) : token_(token) {}

  // No token for now, and `stored` to write back.
  static SignInToken kept(std::string stored) {
    SignInToken t;
    t.kept_ = std::move(stored);
    return t;
  }

  bool has_value() const { return token_.has_value(); }
  explicit operator bool() const { return token_.has_value(); }
  const std::string& operator*() const { return *token_; }
  std::string& operator*() { return *token_; }
  const std::string* operator->() const { return &*token_; }
  const std::optional<std::string>& get() const { return token_; }
  const std::optional<std::string>& kept_text() const { return kept_; }
  void reset() {
    token_.reset();
    kept_.reset();
  }

  friend bool operator==(const SignInToken&, const SignInToken&) = default;
  // Against a plain value: the token as a reader sees it.
  friend bool operator==(const SignInToken& a, const std::optional<std::string>& b) { return a.token_ == b; }
  friend bool operator==(const SignInToken& a, std::nullopt_t) { return !a.token_; }
  friend bool operator==(const SignInToken& a, const std::string& b) { return a.token_ == b; }
  friend bool operator==(const SignInToken& a, const char* b) { return a.token_ == b; }

 private:
  std::optional<std::string> token_;
  std::optional<std::string> kept_;
};

Result<std::string> seal_token(std::string_view token);

// The token from a stored value: a sealed value that one of the store's keys opens gives the
// token; one that none opens while the key store did not answer is kept (no token for now); one
// that none opens otherwise gives none; both with a warn line. Anything else is a token that was
// stored in the clear and is returned as it is.
SignInToken open_token(std::string_view stored);

// True when the stored value carries the seal's mark.
bool looks_sealed(std::string_view stored);

}  // namespace qm::store
