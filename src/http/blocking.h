#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kvstore::http {

// The process-wide pool of blocking workers (database calls). Created on first use with the size
// last given to SetBlockingThreads (default 16); lives until the process ends.
boost::asio::thread_pool& BlockingPool();

// Sets the pool size; takes effect only before the first BlockingPool() call.
void SetBlockingThreads(unsigned count);

// Runs `f` on a blocking worker and resumes the calling coroutine on its own executor with f's
// result. An exception thrown by `f` is rethrown in the caller. `f` may hold references to the
// caller's locals: the caller is suspended until `f` has returned.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Blocking(F f) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      BlockingPool(),
      [&f]() -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace kvstore::http
