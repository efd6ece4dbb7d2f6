/*
 * Reloads the token keys in two steps. Prepare builds a complete new set and lists the settings
 * that differ from those in use, changing nothing itself; `apply` then replaces the set in the
 * holder and records the settings and file text for the next comparison. A failed load therefore
 * leaves the running keys in place.
 */
#include "server/token_keys_part.h"

#include <utility>

namespace kvstore::server {
namespace {

// The settings this part takes; the rest of [crypto] stays as it was at start-up.
config::CryptoConfig TokenSettings(const config::CryptoConfig& crypto) {
  config::CryptoConfig settings = crypto;
  // Cleared so that the copy kept for comparison does not hold the encryption key.
  settings.aes_key.clear();
  return settings;
}

}  // namespace

TokenKeysPart::TokenKeysPart(util::TokenKeyHolder& holder, const config::CryptoConfig& crypto,
                             std::string jwks_text)
    : holder_(holder), in_use_(TokenSettings(crypto)), jwks_text_(std::move(jwks_text)) {}

Result<ReloadablePart::Prepared> TokenKeysPart::Prepare(const config::Config& next) {
  config::CryptoConfig crypto = TokenSettings(next.crypto);
  Result<LoadedTokenKeys> loaded = LoadTokenKeys(crypto);
  if (!loaded) return std::unexpected(loaded.error());
  Prepared prepared;
  if (crypto.jwt_secret != in_use_.jwt_secret) prepared.changed.push_back("jwt_secret");
  if (crypto.jwt_previous_secrets != in_use_.jwt_previous_secrets) {
    prepared.changed.push_back("jwt_previous_secrets");
  }
  // Comparing the text as well finds a file edited under an unchanged path.
  if (crypto.jwks_file != in_use_.jwks_file || loaded->jwks_text != jwks_text_) {
    prepared.changed.push_back("jwks_file");
  }
  if (crypto.jwt_issuer != in_use_.jwt_issuer) prepared.changed.push_back("jwt_issuer");
  if (crypto.jwt_audience != in_use_.jwt_audience) prepared.changed.push_back("jwt_audience");
  if (prepared.changed.empty()) {
    prepared.apply = [] {};
    return prepared;
  }
  // Owns the new set and settings, since it runs after Prepare has returned.
  prepared.apply = [this, crypto = std::move(crypto), loaded = std::move(*loaded)]() mutable {
    holder_.Replace(std::move(loaded.keys));
    in_use_ = std::move(crypto);
    jwks_text_ = std::move(loaded.jwks_text);
  };
  return prepared;
}

}  // namespace kvstore::server
