#pragma once

#include <string_view>

#include "util/jwks.h"

namespace kvstore::util {

// Whether `signature` is `key`'s signature of `input` under the token algorithm `alg` (RS*, PS*
// with a salt as long as the digest, ES* as the raw R||S pair of JWS, EdDSA). False as well for
// an algorithm the key does not fit. Safe to call from any thread.
bool VerifySignature(std::string_view alg, const PublicKey& key, std::string_view input,
                     std::string_view signature);

}  // namespace kvstore::util
