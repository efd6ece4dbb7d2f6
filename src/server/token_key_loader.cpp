/*
 * Turns the [crypto] settings into one set of token keys, reading the key set file on the way.
 * LoadTokenKeys gathers the settings and passes them to TokenKeys::Make, with ReadJwksFile
 * supplying the public keys; the first failure ends the load.
 */
#include "server/token_key_loader.h"

#include <utility>

namespace kvstore::server {

Result<std::vector<util::PublicKey>> ReadJwksFile(const std::string& path, std::string* text) {
  const std::string setting = "[crypto] jwks_file: ";
  Result<std::string> read = config::ReadFile(path);
  // The read error already names the path ("open /nonexistent/keys.json: ..."), so only the parse
  // error below adds it.
  if (!read) return Fail(setting + read.error().message());
  Result<std::vector<util::PublicKey>> keys = util::ReadJwks(*read);
  if (!keys) return Fail(setting + path + ": " + keys.error().message());
  if (text != nullptr) *text = std::move(*read);
  return keys;
}

Result<LoadedTokenKeys> LoadTokenKeys(const config::CryptoConfig& crypto) {
  util::TokenKeySettings settings;
  settings.issuer = crypto.jwt_issuer;
  settings.audience = crypto.jwt_audience;
  // An empty secret is left out instead of being added as an empty key.
  if (!crypto.jwt_secret.empty()) settings.secrets.push_back(crypto.jwt_secret);
  settings.secrets.insert(settings.secrets.end(), crypto.jwt_previous_secrets.begin(),
                          crypto.jwt_previous_secrets.end());
  LoadedTokenKeys loaded;
  if (!crypto.jwks_file.empty()) {
    Result<std::vector<util::PublicKey>> keys = ReadJwksFile(crypto.jwks_file, &loaded.jwks_text);
    if (!keys) return std::unexpected(keys.error());
    settings.public_keys = std::move(*keys);
  }
  Result<std::shared_ptr<const util::TokenKeys>> keys = util::TokenKeys::Make(std::move(settings));
  if (!keys) return Fail("[crypto] jwt_secret: " + keys.error().message());
  loaded.keys = std::move(*keys);
  return loaded;
}

}  // namespace kvstore::server
