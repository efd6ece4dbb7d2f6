/*
 * Tests the key before the secret and returns the first error; the length counts bytes, so a
 * non-ASCII character counts more than once.
 */
#include "config/keys.h"

#include <string>

namespace kvstore::config {

Status CheckCryptoKeys(const CryptoConfig& crypto) {
  if (crypto.aes_key.size() != kAesKeyBytes) {
    return Fail("[crypto] aes_key must be exactly " + std::to_string(kAesKeyBytes) +
                " bytes long (an AES-256 key)");
  }
  if (crypto.jwt_secret.empty()) {
    return Fail("[crypto] jwt_secret must not be empty (the token issuer's HMAC key)");
  }
  return {};
}

}  // namespace kvstore::config
