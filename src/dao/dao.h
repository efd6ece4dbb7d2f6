#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "config/config.h"
#include "model/db.h"

namespace kvstore::mysql {
class Pool;
}

namespace kvstore::dao {

// The storage handle: the connection pool over the `[mysql]` settings, with the table
// `kv_storage` migrated. Made once at start-up by New, shared by every I/O thread, and closed
// (its connections with it) when the server that owns it is destroyed. GetValue and SetValue are coroutines that run their statements on the awaiting
// coroutine's event loop, waiting for the database without blocking it; the texts they are given
// must outlive the call, and the Dao must outlive every call in flight. Nothing here logs: errors
// are returned unchanged for the caller to log.
class Dao {
 public:
  explicit Dao(std::unique_ptr<mysql::Pool> pool, bool causal_reads_ignored = false);
  ~Dao();
  Dao(const Dao&) = delete;
  Dao& operator=(const Dao&) = delete;

  // The stored text for (uid, key) of a live row; the empty text, and no error, when none.
  boost::asio::awaitable<Result<std::string>> GetValue(std::string_view uid,
                                                      std::string_view key) const;

  // Inserts the record, or replaces the value of the row with the same uid and key, in one
  // transaction. A failed statement leaves no trace in the table.
  // A set that would change a row of another (uid, key), through the unique key on (platform,
  // platform_id), is refused and nothing changes; so is one where another row holds the same
  // value and which row changed cannot be told, and a value the server would store only in
  // part.
  boost::asio::awaitable<Status> SetValue(model::KVStorage record) const;

  // `[mysql] causal_reads` is set but the server is no Galera node (wsrep_on is 0), where
  // wsrep_sync_wait does nothing; for the caller to warn about.
  bool causal_reads_ignored() const { return causal_reads_ignored_; }

  // Calls that hold or wait for a pooled connection now. Thread-safe.
  std::int64_t CallsInFlight() const;
  // Makes every call in flight, and every later one, fail at once (mysql::Pool::Interrupt): for a
  // stop that cuts off the requests waiting on them. Thread-safe.
  void InterruptCalls() const;

  // The connection pool, for the admin listener's heartbeat and pool gauges.
  mysql::Pool& pool() const { return *db_; }

 private:
  std::unique_ptr<mysql::Pool> db_;
  bool causal_reads_ignored_ = false;
};

// Connects, learns the server version, applies the pool limits and migrates `kv_storage`. The
// `[mysql]` settings are taken as start-up's settings check has passed them (a port of 1 to
// 65535, a user, time-outs within a year).
Result<std::unique_ptr<Dao>> New(std::shared_ptr<const config::Config> config);

// Seam for tests: the answer of "SELECT VERSION()" replaced (the query is still sent), to
// migrate as for another server.
struct Options {
  std::optional<std::string> server_version = std::nullopt;
};
Result<std::unique_ptr<Dao>> New(std::shared_ptr<const config::Config> config,
                                 const Options& options);

}  // namespace kvstore::dao
