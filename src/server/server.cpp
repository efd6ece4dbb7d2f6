#include "server/server.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "admin/admin.h"
#include "http/cors.h"
#include "http/engine.h"
#include "log/log.h"
#include "server/router.h"

namespace kvstore::server {

const dao::Dao* d = nullptr;
const config::Config* conf = nullptr;

namespace {

// The admin engine, served by one I/O thread of its own while the service's listener runs on
// the caller's thread; stopped and joined when this goes out of scope.
class AdminListener {
 public:
  AdminListener() = default;
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;
  ~AdminListener() {
    if (!thread_.joinable()) return;
    engine_->Stop();
    thread_.join();
  }

  // Returns once the listener is bound, or with the reason it could not be opened.
  Status Start(const dao::Dao& dao, const config::Config& config) {
    Result<std::unique_ptr<http::Engine>> engine = admin::NewAdminEngine(
        dao.pool(), {.version = KVSTORE_VERSION,
                     .commit = KVSTORE_COMMIT,
                     .heartbeat_timeout =
                         std::chrono::milliseconds(config.admin.heartbeat_timeout_ms)});
    if (!engine) return std::unexpected(engine.error());
    engine_ = std::move(*engine);
    auto bound = std::make_shared<std::promise<Status>>();
    std::future<Status> opened = bound->get_future();
    thread_ = std::thread([engine = engine_.get(), listen = config.admin.listen, bound] {
      bool listening = false;
      http::RunOptions run;
      run.io_threads = 1;
      run.on_listening = [&listening, &bound](unsigned short) {
        listening = true;
        bound->set_value({});
      };
      const Status served = engine->Run(listen, run);
      if (!listening) {
        bound->set_value(served);
      } else if (!served) {
        log::Error("admin server run error: " + served.error().message());
      }
    });
    Status status = opened.get();
    if (!status) {
      thread_.join();
      return Fail("admin listener: " + status.error().message());
    }
    return {};
  }

 private:
  std::unique_ptr<http::Engine> engine_;
  std::thread thread_;
};

}  // namespace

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
  // The admin listener opens once the service's listener is bound; if it cannot open, the
  // service stops too.
  AdminListener admin_listener;
  Status admin_started;
  run.on_listening = [&](unsigned short) {
    if (config.admin.listen.empty()) return;
    log::Info("start admin server listening " + config.admin.listen);
    admin_started = admin_listener.Start(dao, config);
    if (!admin_started) (*engine)->Stop();
  };
  Status served = (*engine)->Run(config.server.listen, run);
  if (!admin_started) served = admin_started;
  log::Error("http server run error: " + (served ? std::string("server stopped")
                                                 : served.error().message()));
}

}  // namespace kvstore::server
