// The sign-in token at rest: sealed with the key of the platform key store (XSalsa20-Poly1305,
// a fresh nonce each time) and stored as padded standard Base64 of
// "QMTK" | version | nonce | sealed bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm::store {

Result<std::string> seal_token(std::string_view token);

// The token from a stored value: a sealed value that opens gives the token; one that carries the
// seal's mark but does not open gives none (with a warn line); anything else is a token that was
// stored in the clear and is returned as it is.
std::optional<std::string> open_token(std::string_view stored);

// True when the stored value carries the seal's mark.
bool looks_sealed(std::string_view stored);

}  // namespace qm::store
