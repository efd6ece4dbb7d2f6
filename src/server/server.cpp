#include "server/server.h"

#include <signal.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin.h"
#include "base/version.h"
#include "http/access_log_writer.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "server/router.h"
#include "server/settings.h"
#include "server/tls_part.h"
#include "server/token_keys_part.h"

namespace kvstore::server {
namespace {

// Database calls run on the event loops; the trace pool only symbolises the stack traces of the
// rare recovery reports.
constexpr std::size_t kTraceThreads = 2;

// Where the store is, never who logs in to it.
std::string DatabaseText(const config::MysqlConfig& mysql) {
  const std::string host = mysql.host.empty() ? "localhost" : mysql.host;
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(mysql.port) + "/" + mysql.database;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return std::to_string(signal);
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Create(const config::Config& config,
                                               std::string config_path,
                                               std::unique_ptr<dao::Dao> dao,
                                               LoadedTokenKeys token_keys) {
  http::EngineOptions options{.mode = http::Mode::kRelease,
                              .trusted_proxies = config.server.trusted_proxies};
  if (config.debug) {
    // The debug flag turns the HTTP layer's own output on unless KVSTORE_MODE says otherwise.
    Result<http::Mode> mode = http::ModeFromEnvironment();
    if (!mode) return std::unexpected(mode.error());
    options.mode = *mode;
  }
  Result<std::unique_ptr<http::Engine>> engine = http::Engine::Create(std::move(options));
  if (!engine) return std::unexpected(engine.error());
  std::unique_ptr<Server> server(new Server(config, std::move(config_path), std::move(dao),
                                            std::move(token_keys), std::move(*engine)));
  http1::TlsFiles tls_files;
  if (!config.server.tls_certificate.empty()) {
    tls_files = TlsFilesOf(config.server);
    Result<std::shared_ptr<const http1::TlsContext>> tls = http1::TlsContext::Load(tls_files);
    if (!tls) return std::unexpected(tls.error());
    server->tls_ = std::make_shared<http1::TlsCredentials>(std::move(*tls));
  }
  server->reloadable_.push_back(std::make_unique<TlsPart>(server->tls_, std::move(tls_files)));
  if (Status routed = initRouter(*server->engine_, *server->dao_, server->aes_key_,
                                 *server->token_keys_, *server->trace_pool_, config);
      !routed) {
    return std::unexpected(routed.error());
  }
  return server;
}

Server::Server(const config::Config& config, std::string config_path, std::unique_ptr<dao::Dao> dao,
               LoadedTokenKeys token_keys, std::unique_ptr<http::Engine> engine)
    : dao_(std::move(dao)),
      aes_key_(config.crypto.aes_key),
      trace_pool_(std::make_unique<boost::asio::thread_pool>(kTraceThreads)),
      token_keys_(std::make_unique<util::TokenKeyHolder>(std::move(token_keys.keys))),
      config_path_(std::move(config_path)),
      engine_(std::move(engine)),
      http_(std::make_unique<http1::WireServer>(http1::WireServerOptions{
          .io_threads = 0,
          .max_body_bytes = static_cast<std::size_t>(config.server.max_body_bytes),
          .header_timeout = std::chrono::seconds(config.server.header_timeout),
          .body_timeout = std::chrono::seconds(config.server.body_timeout),
          .idle_timeout = std::chrono::seconds(config.server.idle_timeout),
          .write_timeout = std::chrono::seconds(config.server.write_timeout),
          .on_descriptor_shortage = [] { metrics::CountAcceptDescriptorShortage(); }})),
      shutdown_timeout_(config.server.shutdown_timeout) {
  reloadable_.push_back(std::make_unique<TokenKeysPart>(*token_keys_, config.crypto,
                                                        std::move(token_keys.jwks_text)));
}

Server::~Server() {
  // The signal wait lives on the first event loop, so it goes first; the members then go in the
  // reverse order of their construction.
  signals_.reset();
  http_.reset();
  admin_engine_.reset();
  engine_.reset();
  reloadable_.clear();
  token_keys_.reset();
  trace_pool_.reset();
  dao_.reset();
}

Result<std::string> Server::AddListener(const std::string& listen, const http::Engine& engine,
                                        http1::ListenerOptions options) {
  engine.AnnounceListening(listen);
  Result<std::string> bound = http_->AddListener(listen, engine, options);
  if (!bound) engine.AnnounceFailure(bound.error().message());
  return bound;
}

Result<std::string> Server::Listen(const std::string& listen) {
  return AddListener(listen, *engine_, {.reserve_descriptor = false, .tls = tls_});
}

Result<std::string> Server::ListenAdmin(const std::string& listen,
                                        std::chrono::milliseconds heartbeat_timeout) {
  Result<std::unique_ptr<http::Engine>> engine =
      admin::NewAdminEngine(dao_->pool(), *trace_pool_,
                            {.version = std::string(Version()),
                             .commit = std::string(Commit()),
                             .heartbeat_timeout = heartbeat_timeout});
  if (!engine) return std::unexpected(engine.error());
  admin_engine_ = std::move(*engine);
  // The operators' listener must answer while the service's connections take every descriptor.
  return AddListener(listen, *admin_engine_, {.reserve_descriptor = true, .tls = nullptr});
}

void Server::AwaitSignal() {
  signals_->async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (signal == SIGHUP) {
      // On the first event loop, between its other work: the new set is built here and swapped
      // in whole, while requests on every loop go on with the set they started with.
      bool stopping = false;
      {
        std::lock_guard lock(mu_);
        stopping = stopping_;
      }
      if (!stopping) Reload(config_path_, reloadable_);
      AwaitSignal();
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        stopping_ = true;
        signal_ = signal;
        stop_requested_.notify_all();
        AwaitSignal();
        return;
      }
    }
    // A second signal while the stop waits for requests: cut them off now.
    http_->CutOffNow();
    AwaitSignal();
  });
}

Served Server::Run() {
  signals_ = std::make_unique<boost::asio::signal_set>(http_->executor(), SIGTERM, SIGINT, SIGHUP);
  AwaitSignal();
  http_->Start([this](const Error& error) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    failure_ = error;
    stop_requested_.notify_all();
  });

  Served served;
  {
    std::unique_lock lock(mu_);
    stop_requested_.wait(lock, [this] { return stopping_; });
  }
  if (failure_) {
    log::Error("http server run error: " + failure_->message());
    served.listener_failed = true;
  } else {
    log::Info("stopping http server",
              {{"signal", SignalName(signal_)},
               {"shutdown_timeout", std::to_string(shutdown_timeout_.count()) + "s"}});
  }
  const http1::StopReport report =
      http_->Stop(shutdown_timeout_,
                  {.count = [this] { return static_cast<std::size_t>(dao_->CallsInFlight()); },
                   .interrupt = [this] { dao_->InterruptCalls(); }});
  served.cut_off = report.cut_off;
  served.work_left = report.work_left;
  if (report.work_left) {
    // The process is to end without joining the loops' threads, which would write what they hold
    // of the access log as they end: each loop writes it now.
    http_->RunOnEveryLoop(http::FlushAccessRecords);
    return served;
  }
  http_->Join();
  trace_pool_->join();
  // The stop is over: a late signal must not kill the process on its way out.
  signals_.reset();
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  return served;
}

Served StartServer(std::unique_ptr<dao::Dao> dao, const config::Config& config,
                   const std::string& config_path, LoadedTokenKeys token_keys) {
  Result<std::unique_ptr<Server>> server =
      Server::Create(config, config_path, std::move(dao), std::move(token_keys));
  if (!server) {
    log::Error("http server run error: " + server.error().message());
    return {.listener_failed = true};
  }
  log::Info("start http server listening " + config.server.listen);
  Result<std::string> bound = (*server)->Listen(config.server.listen);
  if (!bound) {
    log::Error("http server run error: " + bound.error().message());
    return {.listener_failed = true};
  }
  log::Info(
      "serving",
      {{"address", *bound}, {"database", DatabaseText(config.mysql)}, {"version", VersionText()}});
  if (!config.admin.listen.empty()) {
    log::Info("start admin server listening " + config.admin.listen);
    Result<std::string> admin = (*server)->ListenAdmin(
        config.admin.listen, std::chrono::milliseconds(config.admin.heartbeat_timeout_ms));
    if (!admin) {
      log::Error("http server run error: admin listener: " + admin.error().message());
      return {.listener_failed = true};
    }
    log::Info("admin serving", {{"address", *admin}});
  }
  const Served served = (*server)->Run();
  if (served.work_left) {
    // A call that outlasted its interruption still holds a pooled connection and the store:
    // nothing it uses may be destroyed.
    static_cast<void>(server->release());
  } else {
    server->reset();
  }
  if (!served.listener_failed) {
    log::Fields fields;
    if (served.cut_off > 0) fields.push_back({"cut_off", std::to_string(served.cut_off)});
    log::Info("http server stopped", fields);
  }
  return served;
}

}  // namespace kvstore::server
