// The sign-in token at rest: sealed with the key of the platform key store (XSalsa20-Poly1305,
// a fresh nonce each time) and stored as padded standard Base64 of
// "QMTK" | version | nonce | sealed bytes.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace qm::store {

// The sign-in token as a record holds it: the token itself, or none. A stored token that could
// not be opened because the key store did not answer reads as none, and its stored text is kept
// so that a save writes it back unchanged; giving the token any value, none included, drops it.
class SignInToken : public std::optional<std::string> {
  using Base = std::optional<std::string>;

 public:
  using Base::Base;
  SignInToken() = default;
  SignInToken(const Base& token) : Base(token) {}
  SignInToken(Base&& token) : Base(std::move(token)) {}

  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, SignInToken>) SignInToken& operator=(U&& token) {
    Base::operator=(std::forward<U>(token));
    kept_.reset();
    return *this;
  }
  void reset() noexcept {
    Base::reset();
    kept_.reset();
  }
  template <class... A>
  std::string& emplace(A&&... a) {
    kept_.reset();
    return Base::emplace(std::forward<A>(a)...);
  }

  // No token for now, and `stored` to write back.
  static SignInToken kept(std::string stored) {
    SignInToken t;
    t.kept_ = std::move(stored);
    return t;
  }
  const std::optional<std::string>& kept_text() const { return kept_; }

  template <std::same_as<SignInToken> T>
  friend bool operator==(const T& a, const T& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b) && a.kept_ == b.kept_;
  }

 private:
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
