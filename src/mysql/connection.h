#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "base/result.h"
#include "mysql/loop_watch.h"
#include "mysql/private_loop.h"

struct st_mysql;
struct st_mysql_res;

namespace kvstore::mysql {

struct ConnectOptions {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string database;  // default schema; empty for none
  // "SET SESSION wsrep_sync_wait = 1" after "SET NAMES": on a Galera node every statement
  // first waits until the node has applied what the cluster committed before it.
  bool causal_reads = false;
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
//
// Every exchange with the server runs through Connector/C's non-blocking calls. The Async
// operations wait for the socket on the event loop of the coroutine that awaits them, so a
// request never leaves its I/O thread; the plain ones (start-up, tools, tests) run the same
// exchange on a private event loop of the calling thread. The socket stays registered with the
// loop that waited last, also while the connection is idle in the pool (see LoopWatch).
class Connection {
 public:
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> AsyncOpen(
      ConnectOptions options);
  static Result<std::unique_ptr<Connection>> Open(const ConnectOptions& options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement without parameters as one text query; any result set is read and dropped.
  boost::asio::awaitable<Status> AsyncExec(std::string_view sql);
  Status Exec(std::string_view sql);

  // A text query whose result set is read whole.
  boost::asio::awaitable<Result<Rows>> AsyncQuery(std::string_view sql);
  Result<Rows> Query(std::string_view sql);

  boost::asio::awaitable<Status> AsyncPing();
  Status Ping();

  // Server-side id of this connection (what KILL and the general log name).
  std::uint64_t thread_id() const;
  std::uint64_t affected_rows() const;
  unsigned warning_count() const;

  bool broken() const { return broken_; }
  const std::string& broken_reason() const { return broken_reason_; }
  // For a connection left in an unknown state (e.g. a transaction that could not be ended).
  void MarkBroken(std::string reason);

  // Ends the connection's exchanges with the server from any thread, without closing its socket:
  // the call in progress, and any later one, fails at its next read or write as a lost
  // connection, and the connection is then broken. The pool calls it under its lock, so the
  // socket cannot be closed meanwhile.
  void Interrupt() const;

  // Cheap check of an idle connection before reuse: the text of what is wrong when the server
  // has closed it or sent something unasked, nullopt when it looks usable.
  std::optional<std::string> CheckStale() const;

  // The error of the last failed call on this connection; marks it broken for client failures.
  Error LastError();
  // Same, for a failure reported on a statement of this connection.
  Error Note(Error error, unsigned code);

  // Waits, on the awaiting coroutine's event loop, for what a non-blocking call asked for (a
  // mask of MYSQL_WAIT_READ, _WRITE, _TIMEOUT) and yields what happened, for its _cont call.
  boost::asio::awaitable<int> Wait(int status);

  // The same, blocking the calling thread (poll): for the few exchanges that must end where they
  // stand, such as closing a statement from a destructor.
  int WaitInPlace(int status);

  // Withdraws the socket's registration with the loop that waited last, leaving the connection
  // open.
  void Unbind();
  // That loop, nullptr when none holds it; only compared, never used.
  const boost::asio::execution_context* loop() const { return watch_.loop(); }

  // Runs `op`, one of this connection's asynchronous exchanges, to its end on a private event
  // loop of the calling thread.
  template <class T>
  T RunSync(boost::asio::awaitable<T> op);

  st_mysql* handle() const { return mysql_.get(); }

 private:
  struct Closer {
    void operator()(st_mysql* m) const;
  };
  // Sends a text statement and reads the server's first reply to it.
  boost::asio::awaitable<Status> AsyncSend(std::string_view sql);
  // The whole result of the statement just sent, read into memory; nullptr on failure.
  boost::asio::awaitable<st_mysql_res*> AsyncStoreResult();
  explicit Connection(std::unique_ptr<st_mysql, Closer> mysql);

  std::unique_ptr<st_mysql, Closer> mysql_;
  // Set once connected, before any other thread can see the connection.
  int socket_ = -1;
  LoopWatch watch_;
  bool broken_ = false;
  std::string broken_reason_;
};

template <class T>
T Connection::RunSync(boost::asio::awaitable<T> op) {
  return RunOnPrivateLoop(std::move(op), [this](const auto&) { Unbind(); });
}

}  // namespace kvstore::mysql
