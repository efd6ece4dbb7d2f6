/*
 * Drives Connector/C's non-blocking statement calls as coroutines. Each start call returns the
 * socket events it needs; the coroutine awaits them on the connection and hands the outcome to the
 * matching cont call, until the status is 0. A statement is prepared, executed, fetched from and
 * closed, in that order, and executing also stores the whole result on the client, so fetching
 * rows never waits. The close may be written to the socket right behind the execute command;
 * closed_ahead_ records that, and every later close then only frees memory.
 */
#include "mysql/statement.h"

#include <errno.h>
#include <mysql.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <type_traits>

#include "mysql/error.h"
#include "mysql/timestamp.h"

namespace kvstore::mysql {

namespace asio = boost::asio;

namespace {

// Room given to each result column before the first fetch; longer values are fetched again
// into a buffer of their size.
constexpr std::size_t kInitialColumnBuffer = 256;

// The header keeps the null flags as char without including mysql.h.
static_assert(std::is_same_v<my_bool, char>);
// A DATETIME column's parts take its column's room in the buffer block.
static_assert(sizeof(MYSQL_TIME) <= kInitialColumnBuffer);

// Executes `stmt`, closing it right behind, and reads every row of its result.
asio::awaitable<Result<Rows>> ReadAll(Statement& stmt, std::span<const Param> params) {
  // On failure the statement is left as it is; the caller closes it.
  if (Status executed = co_await stmt.AsyncExecuteAndClose(params); !executed) {
    co_return std::unexpected(std::move(executed.error()));
  }
  Rows out;
  out.columns = stmt.columns();
  for (;;) {
    Row row;
    Result<bool> more = stmt.Fetch(row);
    if (!more) {
      co_return std::unexpected(std::move(more.error()));
    }
    if (!*more) {
      co_return out;
    }
    out.rows.push_back(std::move(row));
  }
}

}  // namespace

// `sql` is only borrowed, so its characters must stay alive until the coroutine has finished.
asio::awaitable<Result<Statement>> Statement::AsyncPrepare(Connection& conn, std::string_view sql) {
  MYSQL_STMT* stmt = mysql_stmt_init(conn.handle());
  if (!stmt) {
    co_return std::unexpected(conn.LastError());
  }
  // Owns the handle from here on, so every later exit closes it, an exception included.
  Statement statement(conn, stmt);
  int failed = 0;
  int status = mysql_stmt_prepare_start(&failed, stmt, sql.data(), sql.size());
  while (status != 0) {
    status = mysql_stmt_prepare_cont(&failed, stmt, co_await conn.Wait(status));
  }
  if (failed != 0) {
    // Taken before the close, which frees the handle that holds the message.
    Error error = statement.LastError();
    co_await statement.AsyncClose();
    co_return std::unexpected(std::move(error));
  }
  co_return statement;
}

Result<Statement> Statement::Prepare(Connection& conn, std::string_view sql) {
  return conn.RunSync(AsyncPrepare(conn, sql));
}

Statement::Statement(Connection& conn, st_mysql_stmt* stmt) : conn_(&conn), stmt_(stmt) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      closed_ahead_(other.closed_ahead_),
      columns_(std::move(other.columns_)),
      binds_(std::move(other.binds_)),
      lengths_(std::move(other.lengths_)),
      nulls_(std::move(other.nulls_)),
      time_decimals_(std::move(other.time_decimals_)),
      buffer_(std::move(other.buffer_)) {}

// A destructor cannot await, hence the form that waits in place. It does nothing after AsyncClose,
// which leaves stmt_ null.
Statement::~Statement() { CloseInPlace(); }

void Statement::CloseInPlace() {
  if (!stmt_) {
    return;
  }
  // The server has the close command already; a second one would name a statement it no longer
  // knows.
  if (closed_ahead_) {
    Forget();
    return;
  }
  my_bool failed = 0;
  int status = mysql_stmt_close_start(&failed, stmt_);
  while (status != 0) {
    status = mysql_stmt_close_cont(&failed, stmt_, conn_->WaitInPlace(status));
  }
  stmt_ = nullptr;
}

asio::awaitable<void> Statement::AsyncClose() {
  if (!stmt_) {
    co_return;
  }
  if (closed_ahead_) {
    Forget();
    co_return;
  }
  // A failed close needs no answer: the connection's own state tells whether it still works.
  my_bool failed = 0;
  int status = mysql_stmt_close_start(&failed, stmt_);
  while (status != 0) {
    status = mysql_stmt_close_cont(&failed, stmt_, co_await conn_->Wait(status));
  }
  stmt_ = nullptr;
}

// Goes past Connector/C straight to the socket, which works because COM_STMT_CLOSE has no answer:
// the replies Connector/C reads afterwards are still those of the execute command.
bool Statement::SendCloseAhead() {
  MYSQL* m = conn_->handle();
  // Written as it stands, the command fits only a plain stream.
  if (m->net.compress || mysql_get_ssl_cipher(m) != nullptr || stmt_->stmt_id == 0) {
    return false;
  }
  unsigned char packet[9] = {5, 0, 0, 0, COM_STMT_CLOSE};  // length 5, sequence 0, command
  // The id goes out lowest byte first: 258 becomes 2, 1, 0, 0. With the command byte that makes
  // the 5 bytes the header announces, and 9 with the header itself.
  for (int i = 0; i < 4; ++i) {
    packet[5 + i] = static_cast<unsigned char>(stmt_->stmt_id >> (8 * i));
  }
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps a full send buffer from blocking the event loop; MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    n = send(mysql_get_socket(m), packet, sizeof packet, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && n < static_cast<ssize_t>(sizeof packet)) {
    // The stream is out of step with the server now; the rest of the packet must not follow
    // another command.
    conn_->MarkBroken("statement close sent in part");
  }
  // Not sent (a full send buffer, a lost connection): the close goes the usual way later.
  return n > 0;
}

void Statement::Forget() {
  // Out of the connection's list of statements first, so that Connector/C neither sends a close
  // nor touches the freed handle when the connection closes.
  if (MYSQL* m = stmt_->mysql) {
    // Unlinks the node from a doubly linked list; one without a predecessor is the head, so the
    // connection's own pointer moves on.
    LIST* node = &stmt_->list;
    if (node->prev) {
      node->prev->next = node->next;
    } else {
      m->stmts = node->next;
    }
    if (node->next) {
      node->next->prev = node->prev;
    }
    stmt_->mysql = nullptr;
  }
  // With no connection attached this only frees memory, so the blocking call is fine inside a
  // coroutine.
  mysql_stmt_close(stmt_);
  stmt_ = nullptr;
}

asio::awaitable<Status> Statement::AsyncExecute(std::span<const Param> params) {
  return AsyncRun(params, false);
}

asio::awaitable<Status> Statement::AsyncExecuteAndClose(std::span<const Param> params) {
  return AsyncRun(params, true);
}

// The binds point into `params` and the text behind it, so both must live until this finishes.
// There must be one value for each placeholder: mysql_stmt_bind_param is given no count and reads
// as many binds as the statement has parameters.
asio::awaitable<Status> Statement::AsyncRun(std::span<const Param> params, bool close_ahead) {
  std::vector<MYSQL_BIND> binds(params.size());
  // Sized up front, because the binds keep pointers to its elements.
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    MYSQL_BIND& b = binds[i];
    switch (p.kind_) {
      case Param::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Param::Kind::kText:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(p.text_.data());
        b.buffer_length = p.text_.size();
        lengths[i] = p.text_.size();
        b.length = &lengths[i];
        break;
      case Param::Kind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(&p.int_);
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) {
    co_return std::unexpected(LastError());
  }
  int failed = 0;
  int status = mysql_stmt_execute_start(&failed, stmt_);
  for (;;) {
    // Once the command is out (nothing left to write), the close may follow it.
    if (close_ahead && !closed_ahead_ && (status & MYSQL_WAIT_WRITE) == 0) {
      closed_ahead_ = SendCloseAhead();
    }
    if (status == 0) {
      break;
    }
    status = mysql_stmt_execute_cont(&failed, stmt_, co_await conn_->Wait(status));
  }
  if (failed != 0) {
    co_return std::unexpected(LastError());
  }
  // No result set: binds_ stays empty, which makes Fetch report the end at once.
  if (mysql_stmt_field_count(stmt_) == 0) {
    co_return Status();
  }
  // Owns the field descriptions, freed on every exit; the column names are copied out of it.
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt_),
                                                                &mysql_free_result);
  if (!meta) {
    co_return std::unexpected(LastError());
  }
  unsigned count = mysql_num_fields(meta.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  columns_.clear();
  columns_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    columns_.emplace_back(fields[i].name, fields[i].name_length);
  }
  // Everything is read as text. Connector/C converts numbers; DATETIME and TIMESTAMP values
  // arrive as their parts and are written out here as Connector/C would (it goes through
  // sprintf).
  binds_.assign(count, MYSQL_BIND{});
  lengths_.assign(count, 0);
  nulls_.assign(count, 0);
  time_decimals_.assign(count, -1);
  // Left uninitialised, as a slot is read only after a fetch has filled it. Three columns take 768
  // bytes, the last starting at 512.
  buffer_ = std::make_unique_for_overwrite<char[]>(count * kInitialColumnBuffer);
  for (unsigned i = 0; i < count; ++i) {
    MYSQL_BIND& b = binds_[i];
    b.buffer = buffer_.get() + i * kInitialColumnBuffer;
    b.length = &lengths_[i];
    b.is_null = &nulls_[i];
    // Above 6, `decimals` is no digit count that FormatDatetime can use, so such a column is read
    // as text.
    if ((fields[i].type == MYSQL_TYPE_DATETIME || fields[i].type == MYSQL_TYPE_TIMESTAMP) &&
        fields[i].decimals <= 6) {
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer_length = sizeof(MYSQL_TIME);
      time_decimals_[i] = static_cast<signed char>(fields[i].decimals);
    } else {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer_length = kInitialColumnBuffer;
    }
  }
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    co_return std::unexpected(LastError());
  }
  // Pulls all rows over now, which leaves the connection free for the close while Fetch works from
  // memory.
  status = mysql_stmt_store_result_start(&failed, stmt_);
  while (status != 0) {
    status = mysql_stmt_store_result_cont(&failed, stmt_, co_await conn_->Wait(status));
  }
  if (failed != 0) {
    co_return std::unexpected(LastError());
  }
  co_return Status();
}

Status Statement::Execute(std::span<const Param> params) {
  return conn_->RunSync(AsyncExecute(params));
}

Result<bool> Statement::Fetch(Row& row) {
  if (binds_.empty()) {
    return false;
  }
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    return false;
  }
  // Only 1 is an error. MYSQL_DATA_TRUNCATED passes on purpose: it means that some value outgrew
  // its slot, and the loop below fetches that one again.
  if (rc == 1) {
    return std::unexpected(LastError());
  }
  row.resize(binds_.size());
  for (std::size_t i = 0; i < binds_.size(); ++i) {
    // Tested first, because the slot of a NULL may still hold bytes of an earlier row.
    if (nulls_[i]) {
      row[i].reset();
      continue;
    }
    const char* slot = buffer_.get() + i * kInitialColumnBuffer;
    if (time_decimals_[i] >= 0) {
      MYSQL_TIME time;
      std::memcpy(&time, slot, sizeof time);
      row[i] = FormatDatetime({.year = time.year,
                               .month = time.month,
                               .day = time.day,
                               .hour = time.hour,
                               .minute = time.minute,
                               .second = time.second,
                               .microsecond = time.second_part},
                              static_cast<unsigned>(time_decimals_[i]));
      continue;
    }
    std::string& value = row[i].emplace();
    // The length is that of the full value even when the slot holds only its start. A value of 256
    // bytes fits exactly, as no terminator is needed; one of 300 is fetched again below, from
    // offset 0 of the current row.
    if (lengths_[i] <= kInitialColumnBuffer) {
      value.assign(slot, lengths_[i]);
      continue;
    }
    value.resize(lengths_[i]);
    MYSQL_BIND whole{};
    unsigned long length = 0;
    whole.buffer_type = MYSQL_TYPE_STRING;
    whole.buffer = value.data();
    whole.buffer_length = value.size();
    whole.length = &length;
    if (mysql_stmt_fetch_column(stmt_, &whole, static_cast<unsigned>(i), 0) != 0) {
      return std::unexpected(LastError());
    }
  }
  return true;
}

// Both counts come from the handle, so they must be read before the statement is closed.
std::uint64_t Statement::affected_rows() const { return mysql_stmt_affected_rows(stmt_); }

unsigned Statement::warning_count() const {
  return static_cast<unsigned>(mysql_stmt_warning_count(stmt_));
}

// Needs the open handle. The error passes through the connection's Note with its code, so the
// connection hears of each failure.
Error Statement::LastError() {
  unsigned code = mysql_stmt_errno(stmt_);
  return conn_->Note(MakeError(code, mysql_stmt_sqlstate(stmt_), mysql_stmt_error(stmt_)), code);
}

asio::awaitable<Result<Rows>> AsyncPreparedQuery(Connection& conn, std::string_view sql,
                                                 std::span<const Param> params) {
  Result<Statement> stmt = co_await Statement::AsyncPrepare(conn, sql);
  if (!stmt) {
    co_return std::unexpected(std::move(stmt.error()));
  }
  Result<Rows> out = co_await ReadAll(*stmt, params);
  // Runs whether or not reading succeeded; `out` holds its own copies, so freeing the statement
  // does not touch it.
  co_await stmt->AsyncClose();
  co_return out;
}

Result<Rows> PreparedQuery(Connection& conn, std::string_view sql, std::span<const Param> params) {
  return conn.RunSync(AsyncPreparedQuery(conn, sql, params));
}

}  // namespace kvstore::mysql
