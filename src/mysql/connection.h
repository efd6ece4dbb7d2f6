#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

struct st_mysql;

namespace kvstore::mysql {

struct ConnectOptions {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string database;  // default schema; empty for none
  // Seconds Connector/C waits to connect, and for each read or write; 0 means no limit.
  unsigned connect_timeout = 0;
  unsigned read_timeout = 0;
  unsigned write_timeout = 0;
};

// One row of a result, every column as text; NULL is nullopt.
using Row = std::vector<std::optional<std::string>>;

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// One open MySQL connection: TCP, utf8mb4 with utf8mb4_general_ci announced in the handshake,
// no TLS, the time-outs of its options (none by default), TCP keep-alive, 4 MiB packets, affected rows counting changed rows, one
// statement per query, and "SET NAMES utf8mb4" sent right after login. Not thread-safe: one
// user at a time, which the pool guarantees. A client-side failure (lost connection, protocol
// error) marks it broken; the pool then throws it away.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const ConnectOptions& options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement without parameters as one text query; any result set is read and dropped.
  Status Exec(std::string_view sql);

  // A text query whose result set is read whole.
  Result<Rows> Query(std::string_view sql);

  Status Ping();

  // Server-side id of this connection (what KILL and the general log name).
  std::uint64_t thread_id() const;
  std::uint64_t affected_rows() const;
  unsigned warning_count() const;

  bool broken() const { return broken_; }
  const std::string& broken_reason() const { return broken_reason_; }
  // For a connection left in an unknown state (e.g. a transaction that could not be ended).
  void MarkBroken(std::string reason);

  // Cheap check of an idle connection before reuse: the text of what is wrong when the server
  // has closed it or sent something unasked, nullopt when it looks usable.
  std::optional<std::string> CheckStale() const;

  // The error of the last failed call on this connection; marks it broken for client failures.
  Error LastError();
  // Same, for a failure reported on a statement of this connection.
  Error Note(Error error, unsigned code);

  st_mysql* handle() const { return mysql_.get(); }

 private:
  struct Closer {
    void operator()(st_mysql* m) const;
  };
  explicit Connection(std::unique_ptr<st_mysql, Closer> mysql);

  std::unique_ptr<st_mysql, Closer> mysql_;
  bool broken_ = false;
  std::string broken_reason_;
};

}  // namespace kvstore::mysql
