#pragma once

#include <cstddef>

namespace kvstore::metrics {

// Why the token check refused a request: decided by the token verifier, counted by reason for
// the operator; the client sees one refusal for all of them.
// kUnknownKey: no key of the set fits the token (no "kid", a "kid" the set lacks or that names a
// key of another type, no secret for an HMAC token); kBadIssuer and kBadAudience: "iss" or "aud"
// is not the one the service expects.
enum class TokenRefusal {
  kMalformed,
  kBadSignature,
  kExpired,
  kNotYetValid,
  kUnknownKey,
  kBadIssuer,
  kBadAudience
};
inline constexpr std::size_t kTokenRefusals = 7;

}  // namespace kvstore::metrics
