#include "server/server.h"

#include <algorithm>
#include <memory>

#include "http/cors.h"
#include "http/engine.h"
#include "log/log.h"
#include "server/router.h"

namespace kvstore::server {

const dao::Dao* d = nullptr;
const config::Config* conf = nullptr;

void StartServer(const dao::Dao& dao, const config::Config& config) {
  d = &dao;
  conf = &config;

  http::EngineOptions options{.mode = http::Mode::kRelease,
                              .trusted_proxies = config.server.trusted_proxies};
  if (config.debug) {
    // The debug flag turns the HTTP layer's own output on unless KVSTORE_MODE says otherwise.
    Result<http::Mode> mode = http::ModeFromEnvironment();
    if (!mode) {
      log::Error("http server run error: " + mode.error().message());
      return;
    }
    options.mode = *mode;
  }
  Result<std::unique_ptr<http::Engine>> engine = http::Engine::Create(std::move(options));
  if (!engine) {
    log::Error("http server run error: " + engine.error().message());
    return;
  }
  (*engine)->Use(http::CORSMiddleware());
  initRouter(**engine);

  log::Info("start http server listening " + config.server.listen);
  http::RunOptions run;
  run.max_body_bytes =
      static_cast<std::size_t>(std::max<std::int64_t>(config.server.max_body_bytes, 0));
  Status served = (*engine)->Run(config.server.listen, run);
  log::Error("http server run error: " + (served ? std::string("server stopped")
                                                 : served.error().message()));
}

}  // namespace kvstore::server
