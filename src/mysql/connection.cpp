#include "mysql/connection.h"

#include <errno.h>
#include <mysql.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "mysql/error.h"

namespace kvstore::mysql {

namespace {

constexpr unsigned long kMaxPacket = 4UL << 20;

// mysql_init is not thread-safe until the library has been initialised once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

void Connection::Closer::operator()(st_mysql* m) const { mysql_close(m); }

Connection::Connection(std::unique_ptr<st_mysql, Closer> mysql) : mysql_(std::move(mysql)) {}

Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectOptions& options) {
  InitLibrary();
  std::unique_ptr<st_mysql, Closer> m(mysql_init(nullptr));
  if (!m) {
    return Fail("mysql_init: out of memory");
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
  const char* database = options.database.empty() ? nullptr : options.database.c_str();
  // Client flags 0: no CLIENT_MULTI_STATEMENTS, and no CLIENT_FOUND_ROWS, so that affected rows
  // count the rows changed.
  if (!mysql_real_connect(m.get(), options.host.c_str(), options.user.c_str(),
                          options.password.c_str(), database, options.port, nullptr, 0)) {
    return std::unexpected(
        MakeError(mysql_errno(m.get()), mysql_sqlstate(m.get()), mysql_error(m.get())));
  }
  // Connector/C has no keep-alive option; the socket is ours to set.
  int on = 1;
  if (setsockopt(mysql_get_socket(m.get()), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return Fail(std::string("setsockopt SO_KEEPALIVE: ") + std::strerror(errno));
  }
  std::unique_ptr<Connection> conn(new Connection(std::move(m)));
  if (auto status = conn->Exec("SET NAMES utf8mb4"); !status) {
    return std::unexpected(status.error());
  }
  return conn;
}

Status Connection::Exec(std::string_view sql) {
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) {
    return std::unexpected(LastError());
  }
  if (mysql_field_count(mysql_.get()) > 0) {
    MYSQL_RES* result = mysql_store_result(mysql_.get());
    if (!result) {
      return std::unexpected(LastError());
    }
    mysql_free_result(result);
  }
  return {};
}

Result<Rows> Connection::Query(std::string_view sql) {
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) {
    return std::unexpected(LastError());
  }
  Rows out;
  if (mysql_field_count(mysql_.get()) == 0) {
    return out;
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(mysql_.get()),
                                                                  &mysql_free_result);
  if (!result) {
    return std::unexpected(LastError());
  }
  unsigned count = mysql_num_fields(result.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  for (unsigned i = 0; i < count; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
  }
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    Row& r = out.rows.emplace_back(count);
    for (unsigned i = 0; i < count; ++i) {
      if (row[i]) {
        r[i].emplace(row[i], lengths[i]);
      }
    }
  }
  return out;
}

Status Connection::Ping() {
  if (mysql_ping(mysql_.get()) != 0) {
    return std::unexpected(LastError());
  }
  return {};
}

std::uint64_t Connection::thread_id() const { return mysql_thread_id(mysql_.get()); }

std::uint64_t Connection::affected_rows() const { return mysql_affected_rows(mysql_.get()); }

unsigned Connection::warning_count() const { return mysql_warning_count(mysql_.get()); }

void Connection::MarkBroken(std::string reason) {
  if (!broken_) {
    broken_ = true;
    broken_reason_ = std::move(reason);
  }
}

std::optional<std::string> Connection::CheckStale() const {
  char byte;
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

Error Connection::LastError() {
  unsigned code = mysql_errno(mysql_.get());
  return Note(MakeError(code, mysql_sqlstate(mysql_.get()), mysql_error(mysql_.get())), code);
}

Error Connection::Note(Error error, unsigned code) {
  if (IsClientError(code)) {
    MarkBroken(error.message());
  }
  return error;
}

}  // namespace kvstore::mysql
