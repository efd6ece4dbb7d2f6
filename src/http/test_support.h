#pragma once

// Helpers for the framework's tests: a request built in memory, a chain run on a private event
// loop, and the bytes a file descriptor receives while a block runs.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/request_context.h"
#include "http1/capture_fd.h"
#include "http1/request_head.h"
#include "http1/response.h"

namespace kvstore::http::testing {

using http1::testing::CaptureFd;

// A request and the response a context over it leaves its answer in.
struct FakeRequest {
  http1::RequestHead head;
  std::string body;
  http1::Response response;

  FakeRequest(std::string_view method, std::string_view target,
              std::vector<http1::RequestHead::Field> fields = {}, std::string request_body = {},
              std::string remote = "192.0.2.7") {
    head.method = method;
    head.target = target;
    head.fields = std::move(fields);
    head.remote_address = std::move(remote);
    body = std::move(request_body);
  }
};

// Runs `chain` on `c` to its end; a failure escaping the chain is rethrown here.
inline void RunChain(const HandlerChain& chain, RequestContext& c) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        c.StartChain(&chain);
        co_await c.Next();
      },
      [&failure](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kvstore::http::testing
