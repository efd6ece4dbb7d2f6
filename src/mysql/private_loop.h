#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kvstore::mysql {

// Runs `op` to its end on an event loop of its own on the calling thread, then `cleanup` with
// the result (nullopt when `op` threw) while that loop still exists, to give back what was
// registered with it, and returns op's result.
// An exception thrown by `op` is rethrown here. For start-up, tools and tests; the service's
// requests await the operations on their own loops instead.
template <class T, class Cleanup>
T RunOnPrivateLoop(boost::asio::awaitable<T> op, Cleanup cleanup) {
  boost::asio::io_context loop(1);
  std::optional<T> result;
  std::exception_ptr error;
  auto body = [](std::optional<T>& out, boost::asio::awaitable<T> inner)
      -> boost::asio::awaitable<void> { out.emplace(co_await std::move(inner)); };
  boost::asio::co_spawn(loop, body(result, std::move(op)),
                        [&error](std::exception_ptr e) { error = e; });
  loop.run();
  cleanup(result);
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace kvstore::mysql
