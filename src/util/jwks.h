#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvstore::util {

// The kinds of public key a token may be verified with, each fit for its own algorithms only:
// RSA for RS256/384/512 and PS256/384/512, EC P-256 for ES256, EC P-384 for ES384, Ed25519 for
// EdDSA.
enum class KeyFamily { kRsa, kEcP256, kEcP384, kEd25519 };

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const;
};

// One signing key of a JSON Web Key Set. Immutable once read; EVP keys may be used by many
// threads at once for verification.
struct PublicKey {
  std::string kid;
  KeyFamily family = KeyFamily::kRsa;
  std::string alg;  // the key's "alg"; empty: every algorithm of its family
  std::shared_ptr<EVP_PKEY> key;
};

// Whether `key` may verify a token whose "alg" is `alg`: the family fits and the key's own "alg",
// when it names one, is the token's.
bool KeyFits(const PublicKey& key, std::string_view alg);

// Reads a JSON Web Key Set (RFC 7517): an object whose "keys" is an array of key objects. Keys
// with "use":"enc" are skipped; every other key needs a "kid" (unique within its family) and
// must be an RSA key of at least 2048 bits, an EC key on P-256 or P-384, or an Ed25519 key. A
// set that holds any private member ("d", "p", "q", "dp", "dq", "qi", "k", "oth"), in any key,
// is refused. The error names the key by its "kid" (or its place in the array when it has none).
Result<std::vector<PublicKey>> ReadJwks(std::string_view text);

}  // namespace kvstore::util
