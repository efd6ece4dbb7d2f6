#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/engine.h"

namespace boost::asio {
class thread_pool;
}

namespace kvstore::mysql {
class Pool;
}

namespace kvstore::admin {

struct AdminOptions {
  std::string version;
  std::string commit;
  // How long /__heartbeat__ waits for the database's answer.
  std::chrono::milliseconds heartbeat_timeout{1000};
};

// The operator listener's engine, served without token and without cross-origin policy; its
// chain is the access log and recovery (whose stack traces `trace_pool` resolves), in release mode,
// so no debug output:
//   GET /__lbheartbeat__  200 {} while the process serves;
//   GET /__heartbeat__    200 {"database":"ok"}, or 503 {"database":"error"} when no pooled
//                         connection answers a ping within heartbeat_timeout;
//   GET /__version__      {"version":"...","commit":"..."};
//   GET /metrics          the Prometheus text exposition of the process's counters and the
//                         pool's gauges.
// `pool` and `trace_pool` must outlive the engine and every ping it started (see Heartbeat).
Result<std::unique_ptr<http::Engine>> NewAdminEngine(mysql::Pool& pool,
                                                     boost::asio::thread_pool& trace_pool,
                                                     AdminOptions options);

}  // namespace kvstore::admin
