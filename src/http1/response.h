#pragma once

#include <string>

#include "http1/header_map.h"

namespace kvstore::http1 {

// The answer to one request as its handler leaves it; the connection adds Date, Content-Length and
// Connection and sends it in one write. Kept with the connection's request state, so that its
// buffers serve the next request too.
struct Response {
  int status = 200;
  HeaderMap header;
  std::string body;

  // Back to status 200 without fields or body, keeping buffers that are not oversized.
  void Reset();
};

}  // namespace kvstore::http1
