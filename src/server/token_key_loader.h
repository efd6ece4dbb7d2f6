#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "util/jwks.h"
#include "util/token_keys.h"

namespace kvstore::server {

// The token keys made from `[crypto]`, with the key set file's text as it was read (a reload
// compares it to tell whether the file changed).
struct LoadedTokenKeys {
  std::shared_ptr<const util::TokenKeys> keys;
  std::string jwks_text;
};

// The public keys of the key set file at `path`. The error begins "[crypto] jwks_file: PATH: "
// and names the key at fault.
Result<std::vector<util::PublicKey>> ReadJwksFile(const std::string& path, std::string* text);

// A new set from `crypto`: jwt_secret (when not empty) and jwt_previous_secrets, in this order,
// the keys of jwks_file (when set), jwt_issuer and jwt_audience. The error begins with the
// setting at fault.
Result<LoadedTokenKeys> LoadTokenKeys(const config::CryptoConfig& crypto);

}  // namespace kvstore::server
