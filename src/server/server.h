#pragma once

#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "config/config.h"
#include "dao/dao.h"
#include "http/engine.h"
#include "http1/tls_context.h"
#include "http1/wire_server.h"
#include "server/reload.h"
#include "server/token_key_loader.h"
#include "util/aes.h"
#include "util/token_keys.h"

namespace kvstore::server {

// How serving ended.
struct Served {
  // A listener failed for good (logged as "http server run error: ...").
  bool listener_failed = false;
  // Requests cut off by the stop.
  std::size_t cut_off = 0;
  // A cut-off request still waits on a database call: the Server must not be destroyed (the call
  // holds a pooled connection); the process ends without destroying it.
  bool work_left = false;
};

// The one owner of the running service. It holds, constructed in this order and destroyed in
// the reverse: the store handle with its pool (database calls run on the event loops; an idle
// connection stays registered with the loop that used it last, which withdraws that when it is
// destroyed, so the pool may outlive the loops), the trace pool (stack traces of recovery
// reports), the token keys, the engine (the chain and the routes, which use all three), and the
// wire server with its event loops, its listeners and their connections. Nothing here is
// process-wide.
class Server {
 public:
  // Builds the chain and the routes over `dao` and `token_keys`, made from `config`, which was
  // read from `config_path` (read again on SIGHUP), and loads the service listener's TLS files
  // when `config` names them. Fails when the engine cannot be made or the TLS files cannot be
  // loaded.
  static Result<std::unique_ptr<Server>> Create(const config::Config& config,
                                                std::string config_path,
                                                std::unique_ptr<dao::Dao> dao,
                                                LoadedTokenKeys token_keys);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the service's listener on `listen` (TLS only when the settings name a certificate);
  // yields the bound address with its real port.
  Result<std::string> Listen(const std::string& listen);
  // Binds the admin listener (health, version, metrics) on `listen`, served by an engine of its
  // own on the same loops; yields the bound address. Before Run.
  Result<std::string> ListenAdmin(const std::string& listen,
                                  std::chrono::milliseconds heartbeat_timeout);

  // Serves until SIGTERM or SIGINT (or a listener failing for good), then stops in order: stop
  // accepting, finish the requests in progress within the shutdown time (a second signal cuts
  // them off at once), close idle connections, wait for the database calls and the stack traces
  // of what was cut off, join the threads. Logs one line when a signalled stop begins. Call
  // once, from the main thread. Meanwhile SIGHUP reloads the token keys and the TLS certificate
  // (server/reload.h).
  Served Run();

 private:
  Server(const config::Config& config, std::string config_path, std::unique_ptr<dao::Dao> dao,
         LoadedTokenKeys token_keys, std::unique_ptr<http::Engine> engine);
  // Binds `listen` to be served by `engine`, with the engine's debug lines around it.
  Result<std::string> AddListener(const std::string& listen, const http::Engine& engine,
                                  http1::ListenerOptions options = {});
  void AwaitSignal();

  std::unique_ptr<dao::Dao> dao_;
  const util::AesKey aes_key_;  // of the stored values, from `[crypto] aes_key`
  std::unique_ptr<boost::asio::thread_pool> trace_pool_;
  std::unique_ptr<util::TokenKeyHolder> token_keys_;
  // What SIGHUP hands the settings read again from config_path_.
  const std::string config_path_;
  std::vector<std::unique_ptr<ReloadablePart>> reloadable_;
  std::unique_ptr<http::Engine> engine_;
  std::unique_ptr<http::Engine> admin_engine_;  // null while there is no admin listener
  std::unique_ptr<http1::WireServer> http_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  const std::chrono::seconds shutdown_timeout_;
  // The context new handshakes of the service listener take; null while it is plain.
  std::shared_ptr<http1::TlsCredentials> tls_;

  std::mutex mu_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  int signal_ = 0;
  std::optional<Error> failure_;
};

// Start-up's last step, with the settings read from `config_path` and the token keys made from
// them: logs "start http server listening <listen>", binds the listener (a
// failure is logged as "http server run error: <reason>"), logs the address it serves on with the
// database and the version, and serves as Run says. The Server is destroyed on return (the
// database connections closed) unless work was left, in which case it is kept for the process's
// end. Logs one line when a signalled stop has ended.
Served StartServer(std::unique_ptr<dao::Dao> dao, const config::Config& config,
                   const std::string& config_path, LoadedTokenKeys token_keys);

}  // namespace kvstore::server
