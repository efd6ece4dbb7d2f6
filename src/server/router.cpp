#include "server/router.h"

#include <string>

#include "http/access_log.h"
#include "http/cors.h"
#include "http/recovery.h"
#include "middleware/debug.h"
#include "middleware/jwt_middleware.h"
#include "middleware/rate_limit.h"
#include "server/storage.h"

namespace kvstore::server {

Status initRouter(http::Engine& engine, const dao::Dao& dao, const util::AesKey& aesKey,
                  const util::TokenKeyHolder& token_keys, boost::asio::thread_pool& trace_pool,
                  const config::Config& config) {
  const config::LimitsConfig& limits = config.limits;
  // The global chain, first to last. Every route runs it before its endpoint, an unmatched
  // request runs it alone. A member that is off is an empty handler and is left out.
  const http::Handler chain[] = {
      // Outermost: it times and records every request, also those refused or failed inside.
      http::AccessLogMiddleware(engine.client_address()),
      // Inside the access log, so that the 500 it answers is recorded; around every member that
      // can raise.
      http::RecoveryMiddleware(engine.debug(), trace_pool),
      // Before the token check: a browser's preflight carries no token, and is answered here;
      // before the limits, so that preflights are never counted, and so that a 429 carries the
      // cross-origin headers a page needs to read it.
      http::CORSMiddleware(config.cors.allow_origins),
      // Before the token check, so that a flood of bad tokens is limited too, and before body
      // logging, which would copy the bodies it refuses.
      middleware::AddressLimitMiddleware({limits.address_rate, limits.address_burst},
                                         engine.client_address()),
      // Before the token check, so that refusals are logged too; after the cross-origin member,
      // so that the preflights it answers are not.
      middleware::PrintRequestResponseBodyMiddleware(),
      // Before the endpoints: they read the identity it puts into the context.
      middleware::JWTMiddleware(token_keys),
      // After the token check, which names the user; last, so that only verified requests
      // count.
      middleware::UserLimitMiddleware({limits.user_rate, limits.user_burst}),
  };
  for (const http::Handler& member : chain) {
    if (!member) continue;
    if (Status used = engine.Use(member); !used) return used;
  }

  const std::string group = "/api/v1/storage";
  engine.Handle(
      "GET", group + "/get",
      [&dao, &aesKey](http::RequestContext& c) { return get(dao, aesKey, c); },
      "kvstore::server::get");
  engine.Handle(
      "POST", group + "/set",
      [&dao, &aesKey](http::RequestContext& c) { return set(dao, aesKey, c); },
      "kvstore::server::set");
  engine.Handle(
      "POST", group + "/del",
      [&dao, &aesKey](http::RequestContext& c) { return del(dao, aesKey, c); },
      "kvstore::server::del");
  return {};
}

}  // namespace kvstore::server
