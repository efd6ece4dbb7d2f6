#include "server/router.h"

#include "middleware/debug.h"
#include "middleware/jwt.h"
#include "server/storage.h"

namespace kvstore::server {

void initRouter(http::Engine& engine) {
  // Body logging comes before the token check so that refusals are logged too, and after the
  // cross-origin member so that preflights it answers are not.
  engine.Use(middleware::PrintRequestResponseBodyMiddleware());
  // Last before the endpoints: they read the identity it puts into the context.
  engine.Use(middleware::JWTMiddleware);

  constexpr std::string_view kGroup = "/api/v1/storage";
  engine.Handle("GET", std::string(kGroup) + "/get", get, "kvstore::server::get");
  engine.Handle("POST", std::string(kGroup) + "/set", set, "kvstore::server::set");
  engine.Handle("POST", std::string(kGroup) + "/del", del, "kvstore::server::del");
}

}  // namespace kvstore::server
