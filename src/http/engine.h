#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/mode.h"
#include "http/request_context.h"
#include "util/error.h"

namespace kvstore::http {

class ClientAddress;
class RouteTable;
class Server;

struct EngineOptions {
  Mode mode = Mode::kDebug;
  // Peers (IP addresses or CIDR ranges) whose X-Forwarded-For / X-Real-IP the access log believes.
  // Empty: none. "0.0.0.0/0" and "::/0" trust every peer.
  std::vector<std::string> trusted_proxies;
};

struct RunOptions {
  // I/O threads, each with its own event loop; 0 means one per core the process may run on.
  unsigned io_threads = 0;
  // Largest request body; a bigger one is answered 413 and the connection closed. 0 means 1 MiB.
  std::size_t max_body_bytes = 0;
  // Workers that run Blocking() work; 0 leaves the pool's size as it is (default 16).
  unsigned blocking_threads = 0;
  // Called once the listener is bound, with its port (tests listen on port 0).
  std::function<void(unsigned short port)> on_listening;
};

// The HTTP server: the global chain, the route table and the listener. Built and filled on one
// thread before Run; read-only while serving.
class Engine {
 public:
  // Creates the engine with AccessLogMiddleware and RecoveryMiddleware attached (in debug mode it
  // prints the construction warnings). Fails on a trusted-proxy entry that is no IP or CIDR range.
  static Result<std::unique_ptr<Engine>> Create(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends a member to the global chain; it also runs for unmatched requests.
  void Use(Handler member);
  // Registers `method` `path` (exact match) with the global chain followed by `endpoint`;
  // `qualified_name` is the endpoint's name in the debug route line.
  void Handle(std::string method, std::string path, Handler endpoint, std::string qualified_name);

  // Listens on `listen` (host:port, IPv6 in brackets, host names resolved; empty means port 80 on
  // all interfaces) and serves until the listener cannot be opened or fails for good; returns that
  // error. Temporary accept failures (descriptor or memory shortage) are retried with back-off.
  Status Run(const std::string& listen, const RunOptions& options = {});

  // Closes the listener of a running Run from another thread; Run then returns success. For tests
  // and tools: the service itself runs until its listener fails.
  void Stop();

  // Handles one request that the connection has read: dispatch, chain, not-found and redirect
  // answers. The answer is left in `c`'s buffered writer.
  boost::asio::awaitable<void> Serve(RequestContext& c) const;

  Mode mode() const { return mode_; }
  bool debug() const { return mode_ == Mode::kDebug; }

 private:
  Engine(Mode mode, std::unique_ptr<ClientAddress> client_address);

  Mode mode_;
  std::unique_ptr<ClientAddress> client_address_;
  HandlerChain global_;
  std::unique_ptr<RouteTable> routes_;
  std::atomic<Server*> running_{nullptr};
};

}  // namespace kvstore::http
