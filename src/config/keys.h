#pragma once

#include "base/result.h"
#include "config/config.h"

namespace kvstore::config {

inline constexpr std::size_t kAesKeyBytes = 32;

// Refuses key material that cannot work: an `aes_key` that is not exactly 32 bytes (AES-256)
// and an empty `jwt_secret`. The error names the setting, never its value.
Status CheckCryptoKeys(const CryptoConfig& crypto);

}  // namespace kvstore::config
