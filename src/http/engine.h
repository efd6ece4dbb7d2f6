#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/mode.h"
#include "http/request_context.h"
#include "http1/request_handler.h"

namespace kvstore::http {

class ClientAddress;
class RouteTable;

struct EngineOptions {
  Mode mode = Mode::kDebug;
  // Peers (IP addresses or CIDR ranges) whose X-Forwarded-For / X-Real-IP the access log believes.
  // Empty: none. "0.0.0.0/0" and "::/0" trust every peer.
  std::vector<std::string> trusted_proxies;
};

// What answers the requests of one listener: the global chain and the route table. Built and
// filled on one thread before serving (a listener of http1::WireServer hands it the requests);
// read-only while serving.
class Engine final : public http1::RequestHandler {
 public:
  // Creates the engine with an empty chain (in debug mode it prints the construction warnings).
  // Fails on a trusted-proxy entry that is no IP or CIDR range.
  static Result<std::unique_ptr<Engine>> Create(EngineOptions options);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Which peers' forwarding headers are believed (for the access-log member).
  const ClientAddress& client_address() const { return *client_address_; }

  // Appends a member to the global chain; it also runs for unmatched requests. Refused once a
  // route is registered: that route's chain is already fixed and would lack the member.
  [[nodiscard]] Status Use(Handler member);
  // Registers `method` `path` (exact match) with the global chain followed by `endpoint`;
  // `qualified_name` is the endpoint's name in the debug route line.
  void Handle(std::string method, std::string path, Handler endpoint, std::string qualified_name);

  // The debug lines before a listener on `listen` opens, and after it failed to.
  void AnnounceListening(const std::string& listen) const;
  void AnnounceFailure(const std::string& error) const;

  // Handles one request that the connection has read: dispatch, chain, not-found and redirect
  // answers, left in `response`. Refuses a request-target with a malformed percent escape.
  boost::asio::awaitable<bool> Serve(const http1::RequestHead& head, const std::string& body,
                                     http1::Response& response) const override;
  // Counts the request under the route label of requests refused while being read.
  void Refused(int status) const override;

  bool debug() const { return mode_ == Mode::kDebug; }

 private:
  Engine(Mode mode, std::unique_ptr<ClientAddress> client_address);

  Mode mode_;
  std::unique_ptr<ClientAddress> client_address_;
  HandlerChain global_;
  std::unique_ptr<RouteTable> routes_;
  bool routed_ = false;
};

}  // namespace kvstore::http
