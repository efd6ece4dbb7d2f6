#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/token_refusal.h"
#include "util/token_keys.h"

namespace kvstore::util {

// The identity taken from a verified token. Three outcomes: refused (ok and expired false, texts
// empty), expired (ok false, expired true, texts set) and accepted (ok true, texts set).
struct JWTClaims {
  bool ok = false;
  bool expired = false;
  std::optional<metrics::TokenRefusal> refusal;  // set whenever ok is false
  std::string uid;
  std::string platform;
  std::string platform_id;
};

// The current Unix time in whole seconds.
using UnixClock = std::function<std::int64_t()>;

// Verifies a compact token (three Base64url segments) under the set `keys` holds: HS256, HS384
// or HS512 under any of its secrets (the current one first), RS*, PS*, ES256, ES384 or EdDSA
// under the public key its "kid" names, which must fit the algorithm. Then "exp" and "nbf" are
// checked against `now` without leeway, "iss" and "aud" against the set's issuer and audience
// when it names them, and "uid", "platform" and "platformId" are taken from the claims. A
// verified token whose three claims are not all texts, or that lacks a numeric "exp", raises a
// Failure.
//
// Each thread keeps what accepted tokens say (VerifiedTokenCache): the same token again is not
// verified afresh, but its "exp" and "nbf" are checked again against `now`. The keys are taken
// as a whole set when the token check begins; a set swapped in meanwhile is used from the next
// token on, and the thread's cache is dropped with the old set. Safe to call from any thread.
JWTClaims ParseJWT(std::string_view token, const TokenKeyHolder& keys, const UnixClock& now);

// As above, on the system clock.
JWTClaims ParseJWT(std::string_view token, const TokenKeyHolder& keys);

}  // namespace kvstore::util
