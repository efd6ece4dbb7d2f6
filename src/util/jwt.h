#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/token_refusal.h"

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

// Sets the process-wide token key (the HMAC key shared with the token issuer, used as it
// stands), once at start-up before any request is served; it is only read afterwards.
void SetJwtKey(std::string key);

// The current Unix time in whole seconds.
using UnixClock = std::function<std::int64_t()>;

// Verifies a compact token (three Base64url segments) signed with HS256, HS384 or HS512 under
// the token key, with "exp" and "nbf" checked against `now` without leeway, and takes "uid",
// "platform" and "platformId" from its claims. A verified token whose three claims are not all
// texts, or that lacks a numeric "exp", raises a Failure. Safe to call from any thread.
JWTClaims ParseJWT(std::string_view token, const UnixClock& now);

// As above, on the system clock.
JWTClaims ParseJWT(std::string_view token);

}  // namespace kvstore::util
