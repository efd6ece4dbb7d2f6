#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "mysql/connection.h"

namespace kvstore::mysql {

class Pool;

// Exclusive use of one pooled connection; gives it back to the pool when destroyed. Broken
// connections go back too: the pool closes them instead of keeping them. A connection given back
// stays registered with the loop that used it last (see LoopWatch).
class Lease {
 public:
  Lease(Lease&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}

  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

struct PoolOptions {
  ConnectOptions connect;
  // An idle connection older than this is closed.
  std::chrono::steady_clock::duration max_idle_time = std::chrono::hours(1);
};

// Connections opened on demand, each used by one caller at a time. Thread-safe. At the
// open-connection limit AsyncAcquire suspends its coroutine, without a time limit, until a
// connection is given back or closed; the waiter then resumes on its own loop. AsyncAcquire
// prefers an idle connection already registered with the caller's loop. Acquire does the
// same for a plain thread (start-up, tools, tests), blocking it. Until SetLimits is called there
// is no open limit and two connections stay idle. The pool must outlive every lease, and no
// coroutine may still be waiting in AsyncAcquire when the pool or the waiter's loop is destroyed
// (the server drains its requests before either goes).
class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // max_open > 0 caps open connections, otherwise there is no cap. max_idle > 0 keeps that
  // many idle, never more than a positive max_open; otherwise none stays idle.
  void SetLimits(std::int64_t max_open, std::int64_t max_idle);

  // An idle connection (skipping any the server has closed meanwhile) or a new one; the
  // connection error when a new one cannot be opened.
  boost::asio::awaitable<Result<Lease>> AsyncAcquire();
  Result<Lease> Acquire();

  // For a stop that cuts off requests waiting on the database: interrupts the call of every
  // leased connection (see Connection::Interrupt) and of every one opened for a lease from now
  // on; callers waiting at the open limit, and every later acquire, fail. Thread-safe.
  void Interrupt();

  struct Stats {
    std::int64_t open = 0;  // idle, in use, or being opened
    std::int64_t idle = 0;
    std::int64_t in_use = 0;   // leased or being opened
    std::int64_t waiting = 0;  // callers waiting at the open limit
  };
  Stats GetStats() const;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  // A caller suspended at the open limit: resumed on its own executor, which the work guard
  // keeps running meanwhile.
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> resume;
  };

  void Release(std::unique_ptr<Connection> conn);
  // Records `conn` as leased, interrupting it after Interrupt; called with the lock held.
  void Lend(Connection* conn);
  void Unlend(const Connection* conn);
  // Resumes the longest-waiting caller, if any; called with `lock` held, returns with it released.
  void WakeOne(std::unique_lock<std::mutex>& lock);
  // Resumes every waiting caller (limits changed, or connections closed).
  void WakeAll(std::unique_lock<std::mutex>& lock);
  // Closes idle connections past max_idle_time, sleeping until the oldest would expire.
  void CloseExpired(std::stop_token stop);

  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any cleaner_wake_;
  std::int64_t max_open_ = 0;
  std::int64_t max_idle_ = 2;
  std::int64_t open_ = 0;
  // Oldest first; AsyncAcquire takes the most recently released one of its loop, if any, else
  // the most recently released one, from the back.
  std::vector<Idle> idle_;
  std::deque<Waiter> waiters_;
  // Out on lease, for Interrupt: a connection leaves this list, under the lock, before it can be
  // closed, so Interrupt never touches a closed socket.
  std::vector<Connection*> leased_;
  bool interrupted_ = false;
  // Started last, once everything it reads is in place.
  std::jthread cleaner_;
};

}  // namespace kvstore::mysql
