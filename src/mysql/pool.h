#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mysql/connection.h"
#include "util/error.h"

namespace kvstore::mysql {

class Pool;

// Exclusive use of one pooled connection; gives it back to the pool when destroyed. Broken
// connections go back too: the pool closes them instead of keeping them.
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

// Connections opened on demand, each used by one caller at a time. Thread-safe; every call
// blocks. At the open-connection limit Acquire waits, without a time limit, until a connection
// is given back. Until SetLimits is called there is no open limit and two connections stay idle.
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
  Result<Lease> Acquire();

  struct Stats {
    std::int64_t open = 0;  // idle, in use, or being opened
    std::int64_t idle = 0;
  };
  Stats GetStats() const;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  void Release(std::unique_ptr<Connection> conn);
  // Counts down connections already closed and wakes waiters. A connection is closed before it
  // stops counting, so the server never holds more than the open limit.
  void CountClosed(std::int64_t closed);
  // Closes idle connections past max_idle_time, sleeping until the oldest would expire.
  void CloseExpired(std::stop_token stop);

  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::condition_variable_any cleaner_wake_;
  std::int64_t max_open_ = 0;
  std::int64_t max_idle_ = 2;
  std::int64_t open_ = 0;
  // Oldest first; Acquire takes the most recently released one from the back.
  std::vector<Idle> idle_;
  std::jthread cleaner_;
};

}  // namespace kvstore::mysql
