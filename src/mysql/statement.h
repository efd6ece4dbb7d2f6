#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "mysql/connection.h"

struct st_mysql_stmt;
struct st_mysql_bind;

namespace kvstore::mysql {

// One parameter value: text travels as a string, integers as 64-bit integers, NULL through the
// null bitmap. A text parameter borrows its characters; they must outlive Execute.
class Param {
 public:
  static Param Null() { return Param(Kind::kNull, {}, 0); }
  static Param Text(std::string_view text) { return Param(Kind::kText, text, 0); }
  static Param Int(std::int64_t value) { return Param(Kind::kInt, {}, value); }

 private:
  friend class Statement;
  enum class Kind { kNull, kText, kInt };
  Param(Kind kind, std::string_view text, std::int64_t value)
      : kind_(kind), text_(text), int_(value) {}

  Kind kind_;
  std::string_view text_;
  std::int64_t int_;
};

// A server-side prepared statement for one execution: Prepare, Execute once, read the rows,
// Close on the server (COM_STMT_CLOSE). It uses its connection for its whole life and must not
// outlive it. Client-side failures mark the connection broken. The Async forms wait on the
// awaiting coroutine's loop (see Connection); the plain ones run on a private loop. A statement
// not closed by the time it is destroyed is closed then, waiting in place.
class Statement {
 public:
  static boost::asio::awaitable<Result<Statement>> AsyncPrepare(Connection& conn,
                                                                std::string_view sql);
  static Result<Statement> Prepare(Connection& conn, std::string_view sql);

  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;

  // Sends the values and reads the whole result set, if any, into the client.
  boost::asio::awaitable<Status> AsyncExecute(std::span<const Param> params);
  Status Execute(std::span<const Param> params);

  // The same, for a statement that nothing else needs on the server: its close follows the
  // values on the wire before the result is read, so the server finds it waiting when the
  // result has gone out instead of going to sleep and being woken once more for it. The server
  // sees the same commands in the same order. AsyncClose then only frees the client's side.
  boost::asio::awaitable<Status> AsyncExecuteAndClose(std::span<const Param> params);

  // Closes the statement on the server; the result rows already read stay readable.
  boost::asio::awaitable<void> AsyncClose();

  // Names of the result columns; empty for a statement without a result set.
  const std::vector<std::string>& columns() const { return columns_; }

  // The next row into `row` (resized to the column count); false when none is left.
  Result<bool> Fetch(Row& row);

  std::uint64_t affected_rows() const;
  unsigned warning_count() const;

 private:
  Statement(Connection& conn, st_mysql_stmt* stmt);
  boost::asio::awaitable<Status> AsyncRun(std::span<const Param> params, bool close_ahead);
  // Writes COM_STMT_CLOSE behind the execute command just flushed; false when it was not sent.
  bool SendCloseAhead();
  // Frees the client's side of a statement already closed on the server, sending nothing.
  void Forget();
  Error LastError();
  // Closes the statement if it is open, waiting in place for the socket.
  void CloseInPlace();

  Connection* conn_;
  st_mysql_stmt* stmt_;
  // Its close has been sent to the server already.
  bool closed_ahead_ = false;
  std::vector<std::string> columns_;
  std::vector<st_mysql_bind> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<char> nulls_;
  // Per column: the fraction digits of a DATETIME or TIMESTAMP column fetched in binary form,
  // -1 for a column fetched as text.
  std::vector<signed char> time_decimals_;
  // One block for all columns, kInitialColumnBuffer bytes each.
  std::unique_ptr<char[]> buffer_;
};

// Prepares, executes once with `params`, reads every row and closes: for statements whose
// whole result is wanted at once.
boost::asio::awaitable<Result<Rows>> AsyncPreparedQuery(Connection& conn, std::string_view sql,
                                                        std::span<const Param> params);
Result<Rows> PreparedQuery(Connection& conn, std::string_view sql, std::span<const Param> params);

}  // namespace kvstore::mysql
