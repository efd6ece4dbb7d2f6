/*
 * Builds an HTTP engine with two middlewares and four GET routes, and hands it to the caller or
 * passes on the error that stopped the setup. The version body is rendered once at registration,
 * while the heartbeat and metrics handlers do their work on each request. What a handler needs
 * lives in its closure, not in the coroutine frame, so a closure must outlast the coroutines it
 * starts.
 */
#include "admin/admin.h"

#include <utility>

#include "admin/heartbeat.h"
#include "admin/metrics_text.h"
#include "http/access_log.h"
#include "http/recovery.h"
#include "metrics/registry.h"
#include "mysql/pool.h"
#include "text/json_text.h"

namespace kvstore::admin {
namespace {

std::string VersionBody(const AdminOptions& options) {
  std::string body = R"({"version":")";
  text::AppendJsonText(body, options.version);
  body += R"(","commit":")";
  text::AppendJsonText(body, options.commit);
  body += "\"}";
  return body;
}

}  // namespace

Result<std::unique_ptr<http::Engine>> NewAdminEngine(mysql::Pool& pool,
                                                     boost::asio::thread_pool& trace_pool,
                                                     AdminOptions options) {
  Result<std::unique_ptr<http::Engine>> engine =
      http::Engine::Create({.mode = http::Mode::kRelease, .trusted_proxies = {}});
  if (!engine) return engine;
  http::Engine& e = **engine;
  // Probes are recorded like every request; recovery inside the access log, as on the service.
  for (http::Handler member : {http::AccessLogMiddleware(e.client_address()),
                               http::RecoveryMiddleware(false, trace_pool)}) {
    // The first middleware that fails to register ends the setup, and the half-built engine is
    // destroyed on return.
    if (Status used = e.Use(std::move(member)); !used) return std::unexpected(used.error());
  }

  e.Handle(
      "GET", "/__lbheartbeat__",
      [](http::RequestContext& c) -> boost::asio::awaitable<void> {
        c.JSON(200, "{}");
        co_return;
      },
      "kvstore::admin::lbheartbeat");

  // One Heartbeat serves every request to this route, which is what lets overlapping probes share
  // a ping; the handler's shared_ptr keeps it alive.
  auto heartbeat = std::make_shared<Heartbeat>(pool, options.heartbeat_timeout);
  e.Handle(
      "GET", "/__heartbeat__",
      [heartbeat](http::RequestContext& c) -> boost::asio::awaitable<void> {
        if (co_await heartbeat->Check()) {
          c.JSON(200, R"({"database":"ok"})");
        } else {
          c.JSON(503, R"({"database":"error"})");
        }
      },
      "kvstore::admin::heartbeat");

  e.Handle(
      "GET", "/__version__",
      [body = VersionBody(options)](http::RequestContext& c) -> boost::asio::awaitable<void> {
        c.JSON(200, body);
        co_return;
      },
      "kvstore::admin::version");

  // Counters and gauges are read separately at scrape time, so the two need not describe the same
  // instant.
  e.Handle(
      "GET", "/metrics",
      [&pool](http::RequestContext& c) -> boost::asio::awaitable<void> {
        c.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        c.Write(RenderMetrics(metrics::Read(), pool.GetStats()));
        co_return;
      },
      "kvstore::admin::metrics");
  return engine;
}

}  // namespace kvstore::admin
