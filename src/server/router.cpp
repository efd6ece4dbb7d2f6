#include "server/router.h"

#include <string>

#include "http/access_log.h"
#include "http/cors.h"
#include "http/recovery.h"
#include "middleware/debug.h"
#include "middleware/jwt_middleware.h"
#include "server/storage.h"

namespace kvstore::server {

Status initRouter(http::Engine& engine, const dao::Dao& dao, const util::AesKey& aesKey,
                  boost::asio::thread_pool& trace_pool) {
  // The global chain, first to last. Every route runs it before its endpoint, an unmatched
  // request runs it alone.
  const http::Handler chain[] = {
      // Outermost: it times and records every request, also those refused or failed inside.
      http::AccessLogMiddleware(engine.client_address()),
      // Inside the access log, so that the 500 it answers is recorded; around every member that
      // can raise.
      http::RecoveryMiddleware(engine.debug(), trace_pool),
      // Before the token check: a browser's preflight carries no token, and is answered here.
      http::CORSMiddleware(),
      // Before the token check, so that refusals are logged too; after the cross-origin member,
      // so that the preflights it answers are not.
      middleware::PrintRequestResponseBodyMiddleware(),
      // Last before the endpoints: they read the identity it puts into the context.
      middleware::JWTMiddleware(),
  };
  for (const http::Handler& member : chain) {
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
