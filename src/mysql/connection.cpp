/*
 * Runs Connector/C's non-blocking calls as coroutines. An operation calls a _start function and,
 * while the returned mask is non-zero, awaits Wait and hands the outcome to the matching _cont
 * function; at zero the output argument is final. Wait sleeps on the descriptor that LoopWatch
 * keeps registered with the current loop, or in poll() when there is none. The blocking variants
 * drive the same coroutines on a private loop and withdraw the registration afterwards. Failed
 * statements and pings go through LastError, which marks the connection broken for client-side
 * errors.
 */
#include "mysql/connection.h"

#include <errno.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mysql/error.h"
#include "mysql/read_after_send.h"

namespace kvstore::mysql {

namespace asio = boost::asio;

namespace {

// 4 * 1,048,576 = 4,194,304 bytes; unsigned long because the option is passed as a pointer to that
// type.
constexpr unsigned long kMaxPacket = 4UL << 20;

// mysql_init is not thread-safe until the library has been initialised once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// What a non-blocking call waits for, waited for with poll(): the fallback when the socket cannot
// be duplicated for the event loop.
int PollOnce(int fd, int status, unsigned timeout_ms) {
  pollfd p{fd, 0, 0};
  if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
  const int timeout = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(timeout_ms) : -1;
  int n;
  do {
    n = poll(&p, 1, timeout);
  } while (n < 0 && errno == EINTR);
  // Only a wait with a time-out can return 0, since -1 makes poll() wait without limit.
  if (n == 0) return MYSQL_WAIT_TIMEOUT;
  int ready = 0;
  // A hang-up or error counts as readable, so that the client's own read meets the end of stream
  // or the error and reports it.
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
  if (p.revents & (POLLOUT | POLLERR)) ready |= MYSQL_WAIT_WRITE;
  if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
  // With nothing recognised in revents, as after a failed poll(), the directions asked for are
  // reported as ready: READ|TIMEOUT yields READ, and the client's next read finds out what is
  // wrong.
  return ready != 0 ? ready : (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE));
}

}  // namespace

// mysql_close also frees the handle that mysql_init allocated, so this serves a handle that never
// connected too.
void Connection::Closer::operator()(st_mysql* m) const { mysql_close(m); }

Connection::Connection(std::unique_ptr<st_mysql, Closer> mysql) : mysql_(std::move(mysql)) {}

// Withdraws the registration while the client's socket is still open; mysql_ closes that socket
// later, when the members are destroyed.
Connection::~Connection() { Unbind(); }

// The options are taken by value because the coroutine frame must own the strings: the client gets
// pointers into them and uses them across suspensions.
asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::AsyncOpen(ConnectOptions options) {
  InitLibrary();
  std::unique_ptr<st_mysql, Closer> m(mysql_init(nullptr));
  if (!m) {
    co_return Fail("mysql_init: out of memory");
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  unsigned long packet = kMaxPacket;
  // Without the protocol option "localhost" would mean the Unix socket.
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &off);
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  mysql_optionsv(m.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  // A silent reconnect would start a new session without the SET statements sent below, and would
  // leave socket_ naming the old socket.
  mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &off);
  // Connector/C offers LOAD DATA LOCAL by default, which lets the server ask for any file the
  // service can read (its config holds the keys); the service never loads files.
  unsigned local_infile = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (options.connect_timeout > 0) {
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &options.connect_timeout);
  }
  if (options.read_timeout > 0) {
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &options.read_timeout);
  }
  if (options.write_timeout > 0) {
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &options.write_timeout);
  }
  // Must come before the first _start call: it allocates the separate stack on which the client
  // suspends a call, hence the out-of-memory failure.
  if (mysql_optionsv(m.get(), MYSQL_OPT_NONBLOCK, nullptr) != 0) {
    co_return Fail("mysql_options MYSQL_OPT_NONBLOCK: out of memory");
  }
  const char* database = options.database.empty() ? nullptr : options.database.c_str();
  // Wrapped before it is connected, because the connect loop already needs Wait. From here on an
  // early co_return destroys conn, which closes the handle.
  std::unique_ptr<Connection> conn(new Connection(std::move(m)));
  MYSQL* h = conn->handle();
  MYSQL* connected = nullptr;
  // Client flags 0: no CLIENT_MULTI_STATEMENTS, and no CLIENT_FOUND_ROWS, so that affected rows
  // count the rows changed.
  int status = mysql_real_connect_start(&connected, h, options.host.c_str(), options.user.c_str(),
                                        options.password.c_str(), database, options.port, nullptr,
                                        0);
  // For example, a mask of READ|TIMEOUT goes into Wait, READ comes back, and _cont reads on until
  // it needs another wait or returns 0.
  while (status != 0) {
    status = mysql_real_connect_cont(&connected, h, co_await conn->Wait(status));
  }
  if (!connected) {
    co_return std::unexpected(MakeError(mysql_errno(h), mysql_sqlstate(h), mysql_error(h)));
  }
  conn->socket_ = mysql_get_socket(h);
  SkipReadAfterSend(h);
  // Connector/C has no keep-alive option; the socket is ours to set.
  int on = 1;
  if (setsockopt(conn->socket_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    co_return Fail(std::string("setsockopt SO_KEEPALIVE: ") + std::strerror(errno));
  }
  // conn is still local here, so a failed SET closes the connection instead of handing out one
  // with the wrong session settings.
  if (auto set = co_await conn->AsyncExec("SET NAMES utf8mb4"); !set) {
    co_return std::unexpected(set.error());
  }
  if (options.causal_reads) {
    if (auto set = co_await conn->AsyncExec("SET SESSION wsrep_sync_wait = 1"); !set) {
      co_return std::unexpected(set.error());
    }
  }
  co_return conn;
}

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectOptions& options) {
  // The callback gets an optional around the Result, so it checks that there is a result and then
  // that it holds a connection, before withdrawing the registration with the private loop.
  return RunOnPrivateLoop(AsyncOpen(options), [](auto& opened) {
    if (opened && *opened) (**opened)->Unbind();
  });
}

// The text is not copied here: sql must stay valid until the coroutine has finished. Its length is
// passed along, so it may contain zero bytes.
asio::awaitable<Status> Connection::AsyncSend(std::string_view sql) {
  MYSQL* m = mysql_.get();
  int failed = 0;
  int status = mysql_real_query_start(&failed, m, sql.data(), sql.size());
  while (status != 0) {
    status = mysql_real_query_cont(&failed, m, co_await Wait(status));
  }
  if (failed != 0) {
    co_return std::unexpected(LastError());
  }
  co_return Status();
}

// The caller owns the result and must free it. Null also comes back for a statement without a
// result set, so callers check mysql_field_count first.
asio::awaitable<MYSQL_RES*> Connection::AsyncStoreResult() {
  MYSQL* m = mysql_.get();
  MYSQL_RES* result = nullptr;
  int status = mysql_store_result_start(&result, m);
  while (status != 0) {
    status = mysql_store_result_cont(&result, m, co_await Wait(status));
  }
  co_return result;
}

asio::awaitable<Status> Connection::AsyncExec(std::string_view sql) {
  if (Status sent = co_await AsyncSend(sql); !sent) {
    co_return sent;
  }
  // A result set left unread would make the next statement on this connection fail as out of sync.
  if (mysql_field_count(mysql_.get()) > 0) {
    MYSQL_RES* result = co_await AsyncStoreResult();
    if (!result) {
      co_return std::unexpected(LastError());
    }
    // A stored result is in memory: freeing it sends nothing.
    mysql_free_result(result);
  }
  co_return Status();
}

Status Connection::Exec(std::string_view sql) { return RunSync(AsyncExec(sql)); }

asio::awaitable<Result<Rows>> Connection::AsyncQuery(std::string_view sql) {
  if (Status sent = co_await AsyncSend(sql); !sent) {
    co_return std::unexpected(sent.error());
  }
  Rows out;
  // A statement without columns, such as an UPDATE, yields empty Rows and no error; a SELECT that
  // matches nothing still yields its column names.
  if (mysql_field_count(mysql_.get()) == 0) {
    co_return out;
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(co_await AsyncStoreResult(),
                                                                  &mysql_free_result);
  if (!result) {
    co_return std::unexpected(LastError());
  }
  unsigned count = mysql_num_fields(result.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  for (unsigned i = 0; i < count; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
  }
  // Rows of a stored result are read from memory.
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    // Valid only for the row just fetched. The lengths are needed because a value may contain zero
    // bytes.
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    Row& r = out.rows.emplace_back(count);
    for (unsigned i = 0; i < count; ++i) {
      // A null pointer is SQL NULL and leaves nullopt; an empty string has a pointer and length 0,
      // and becomes an engaged "".
      if (row[i]) {
        r[i].emplace(row[i], lengths[i]);
      }
    }
  }
  co_return out;
}

Result<Rows> Connection::Query(std::string_view sql) { return RunSync(AsyncQuery(sql)); }

// With reconnect off, a ping over a lost connection fails, and LastError then marks the connection
// broken.
asio::awaitable<Status> Connection::AsyncPing() {
  MYSQL* m = mysql_.get();
  int failed = 0;
  int status = mysql_ping_start(&failed, m);
  while (status != 0) {
    status = mysql_ping_cont(&failed, m, co_await Wait(status));
  }
  if (failed != 0) {
    co_return std::unexpected(LastError());
  }
  co_return Status();
}

Status Connection::Ping() { return RunSync(AsyncPing()); }

asio::awaitable<int> Connection::Wait(int status) {
  // Asked of the client, not taken from socket_, which is still -1 while the connect loop is
  // waiting.
  const int fd = mysql_get_socket(mysql_.get());
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor* watch = watch_.For(executor, fd);
  if (!watch) {
    // Out of descriptors: wait in place rather than fail a healthy connection.
    co_return PollOnce(fd, status, mysql_get_timeout_value_ms(mysql_.get()));
  }
  using WaitType = asio::posix::stream_descriptor::wait_type;
  // One direction is waited for at a time, read before write: READ|TIMEOUT gives READ here, and
  // the time-out is handled below.
  const int ready = (status & MYSQL_WAIT_READ)    ? MYSQL_WAIT_READ
                    : (status & MYSQL_WAIT_WRITE) ? MYSQL_WAIT_WRITE
                                                  : MYSQL_WAIT_EXCEPT;
  const WaitType type = ready == MYSQL_WAIT_READ    ? WaitType::wait_read
                        : ready == MYSQL_WAIT_WRITE ? WaitType::wait_write
                                                    : WaitType::wait_error;
  // Without a time-out no timer is needed. as_tuple returns a wait error as a value, where
  // use_awaitable alone would throw it.
  if ((status & MYSQL_WAIT_TIMEOUT) == 0) {
    // An error on the wait itself is left to the client's next read or write to report.
    co_await watch->async_wait(type, asio::as_tuple(asio::use_awaitable));
    co_return ready;
  }
  asio::steady_timer timer(executor,
                           std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_.get())));
  // Both waits end before the group completes, so neither outlives this frame.
  auto [order, wait_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(watch->async_wait(type, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of the wait that ended first: 0 for the socket, 1 for the timer. A
  // socket wait that ended in an error also counts as ready, so the client's next call reports it.
  co_return order[0] == 0 ? ready : MYSQL_WAIT_TIMEOUT;
}

// Leaves watch_ alone, so a registration with a loop stays as it is.
int Connection::WaitInPlace(int status) {
  return PollOnce(mysql_get_socket(mysql_.get()), status,
                  mysql_get_timeout_value_ms(mysql_.get()));
}

void Connection::Unbind() { watch_.Reset(); }

std::uint64_t Connection::thread_id() const { return mysql_thread_id(mysql_.get()); }

std::uint64_t Connection::affected_rows() const { return mysql_affected_rows(mysql_.get()); }

unsigned Connection::warning_count() const { return mysql_warning_count(mysql_.get()); }

// The first reason is kept, since later failures are often only consequences of it. Nothing here
// clears the mark.
void Connection::MarkBroken(std::string reason) {
  if (!broken_) {
    broken_ = true;
    broken_reason_ = std::move(reason);
  }
}

// Uses the saved number because another thread may be inside the handle. shutdown() acts on the
// socket itself, so a wait on the duplicate in watch_ wakes as well.
void Connection::Interrupt() const {
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

std::optional<std::string> Connection::CheckStale() const {
  char byte;
  // Peeking leaves any byte in place, and MSG_DONTWAIT keeps the check from blocking. A quiet,
  // healthy connection therefore ends in EAGAIN below.
  ssize_t n = recv(mysql_get_socket(mysql_.get()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) {
    return "connection closed by the server";
  }
  if (n > 0) {
    return "unexpected read from socket";
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return std::nullopt;
  }
  return std::string(std::strerror(errno));
}

// Call it before anything else uses the handle, because the next client call overwrites the stored
// error.
Error Connection::LastError() {
  unsigned code = mysql_errno(mysql_.get());
  return Note(MakeError(code, mysql_sqlstate(mysql_.get()), mysql_error(mysql_.get())), code);
}

Error Connection::Note(Error error, unsigned code) {
  // A server error such as 1406 leaves the connection usable; a client error such as 2013 marks it
  // broken.
  if (IsClientError(code)) {
    MarkBroken(error.message());
  }
  return error;
}

}  // namespace kvstore::mysql
