#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kvstore::mysql {
class Pool;
}

namespace kvstore::admin {

// Whether the database answers: a pooled connection pings it from a coroutine of its own, on the
// first prober's loop, while each asking coroutine waits at most `timeout` on a timer of its own.
// At most one ping is in flight; probes that arrive meanwhile wait for the same one, so a hung
// database holds one connection however often it is probed. The ping and the waiters share
// their state, so a ping that returns after every probe gave up touches nothing that is gone.
// A ping still waiting when its loop is destroyed goes with it and gives its connection back, so
// the pool must outlive the loops (as the Server's order of destruction has it).
class Heartbeat {
 public:
  Heartbeat(mysql::Pool& pool, std::chrono::milliseconds timeout);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // True when the ping succeeded within the timeout. Thread-safe; call from an I/O thread.
  boost::asio::awaitable<bool> Check();

  struct Ping;

 private:
  // The ping in flight, or a new one started on `executor`.
  std::shared_ptr<Ping> Current(const boost::asio::any_io_executor& executor);

  mysql::Pool& pool_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::shared_ptr<Ping> in_flight_;
};

}  // namespace kvstore::admin
