#pragma once

#include "config/config.h"
#include "server/reload.h"
#include "server/token_key_loader.h"
#include "util/token_keys.h"

namespace kvstore::server {

// The token keys as a part of the reload: jwt_secret, jwt_previous_secrets, jwks_file (its path
// and its content), jwt_issuer and jwt_audience. A new whole set goes into `holder` when any of
// them changed. `holder` must outlive this part.
class TokenKeysPart final : public ReloadablePart {
 public:
  TokenKeysPart(util::TokenKeyHolder& holder, const config::CryptoConfig& crypto,
                std::string jwks_text);

  Result<Prepared> Prepare(const config::Config& next) override;

 private:
  util::TokenKeyHolder& holder_;
  config::CryptoConfig in_use_;  // its token settings; aes_key is not reloaded
  std::string jwks_text_;
};

}  // namespace kvstore::server
