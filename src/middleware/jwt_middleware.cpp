/*
 * Checks a request's token before the rest of the chain runs. An accepted token leaves its claims
 * in the context under the "jwt-" keys and the chain goes on; otherwise one refusal is counted,
 * the refusal body is sent and the chain is aborted.
 */
#include "middleware/jwt_middleware.h"

#include <string>

#include "log/log.h"
#include "metrics/registry.h"
#include "model/api.h"
#include "util/jwt.h"

namespace kvstore::middleware {
namespace {

// The scheme word and its blank ("Bearer ") are skipped unread.
constexpr std::size_t kSchemeLength = 7;

boost::asio::awaitable<void> CheckToken(const util::TokenKeyHolder& keys, http::RequestContext& c) {
  const std::string_view authorization = c.Header("Authorization");
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(std::to_string(authorization.size()));
  }
  // substr throws when its offset lies beyond the end. A header of exactly 7 characters passes and
  // gives an empty token.
  if (authorization.size() < kSchemeLength) {
    metrics::CountTokenRefusal(metrics::TokenRefusal::kMalformed);
    c.JSON(200, model::RefusalBody());
    c.Abort();
    co_return;
  }
  util::JWTClaims claims = util::ParseJWT(authorization.substr(kSchemeLength), keys);
  if (!claims.ok || claims.expired) {
    // A refusal that carries no reason is counted as malformed.
    metrics::CountTokenRefusal(claims.refusal.value_or(metrics::TokenRefusal::kMalformed));
    c.JSON(200, model::RefusalBody());
    c.Abort();
    co_return;
  }
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("jwt uid", {{"uid", claims.uid}});
  }
  // Moves from `claims`, so the debug line that reads uid has to come before this.
  c.Set("jwt-uid", std::move(claims.uid));
  c.Set("jwt-platform", std::move(claims.platform));
  c.Set("jwt-platform-id", std::move(claims.platform_id));
  co_await c.Next();
}

}  // namespace

// The handler holds only a reference, so `keys` must outlive it.
http::Handler JWTMiddleware(const util::TokenKeyHolder& keys) {
  return [&keys](http::RequestContext& c) { return CheckToken(keys, c); };
}

}  // namespace kvstore::middleware
