#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "http1/request_head.h"
#include "http1/response.h"

namespace kvstore::http1 {

// What the connections of a listener hand each request to once it has been read whole. Called on
// the connection's I/O thread, for requests of many connections at once; one connection's requests
// come one after another.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // Handles the request and leaves its answer in `response` (status 200, no fields, no body on
  // entry). `head`, `body` and `response` stay valid until the returned awaitable completes.
  // Yields false when the request is to be refused as malformed: the connection then answers 400
  // and closes.
  virtual boost::asio::awaitable<bool> Serve(const RequestHead& head, const std::string& body,
                                             Response& response) const = 0;

  // The connection answered a request with `status` itself (400, 413, 431): it could not be read
  // whole, or Serve refused it. Called once per such request, before the answer is sent.
  virtual void Refused(int status) const = 0;
};

}  // namespace kvstore::http1
