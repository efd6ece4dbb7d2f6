#pragma once

// Helpers for the HTTP layer's tests: a request built in memory, a chain run on a private event
// loop, and the bytes a file descriptor receives while a block runs.

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/request_context.h"

namespace kvstore::http::testing {

struct FakeRequest {
  RequestHead head;
  std::string body;

  FakeRequest(std::string_view method, std::string_view target,
              std::vector<RequestHead::Field> fields = {}, std::string request_body = {},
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

// Collects what is written to `fd` between construction and Take().
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd), saved_(::dup(fd)) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    read_end_ = ends[0];
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    ::dup2(ends[1], fd_);
    ::close(ends[1]);
  }
  ~CaptureFd() { Restore(); }

  std::string Take() {
    Restore();
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_;
  int read_end_ = -1;
};

}  // namespace kvstore::http::testing
