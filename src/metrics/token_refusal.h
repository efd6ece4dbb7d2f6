#pragma once

#include <cstddef>

namespace kvstore::metrics {

// Why the token check refused a request: decided by the token verifier, counted by reason for
// the operator; the client sees one refusal for all of them.
enum class TokenRefusal { kMalformed, kBadSignature, kExpired, kNotYetValid };
inline constexpr std::size_t kTokenRefusals = 4;

}  // namespace kvstore::metrics
