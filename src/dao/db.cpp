#include <chrono>
#include <string>

#include "dao/dao.h"
#include "dao/record.h"
#include "dao/statements.h"
#include "mysql/pool.h"
#include "mysql/statement.h"
#include "mysql/timestamp.h"

namespace kvstore::dao {

namespace {

namespace asio = boost::asio;

using mysql::Connection;
using mysql::Param;
using mysql::Statement;

constexpr char kCollision[] = "record collides with another row on (platform, platform_id)";

// Deprecation notices change no data; everything else a write warns about does.
constexpr char kDeprecatedSyntax[] = "1287";

// The first warning of the last statement that means the stored data differs from what was
// sent, as "Warning <code>: <message>"; nullopt when there is none.
asio::awaitable<Result<std::optional<std::string>>> DataWarning(Connection& conn) {
  Result<mysql::Rows> warnings = co_await conn.AsyncQuery(kShowWarnings);
  if (!warnings) {
    co_return std::unexpected(warnings.error());
  }
  for (const mysql::Row& row : warnings->rows) {
    if (row.size() < 3) {
      continue;
    }
    std::string level = row[0].value_or("");
    std::string code = row[1].value_or("");
    if (level == "Note" || code == kDeprecatedSyntax) {
      continue;
    }
    co_return level + " " + code + ": " + row[2].value_or("");
  }
  co_return std::nullopt;
}

// After an upsert that updated instead of inserting: the update must have hit the record's
// own (uid, key) row and left it holding the record's value. The upsert holds the row lock on
// what it changed, so no concurrent call can alter the outcome between the two statements.
// When another row holds the same value too and something changed, which row changed cannot
// be told apart; that is refused as well.
asio::awaitable<Status> CheckOwnRow(Connection& conn, const model::KVStorage& record,
                                    std::uint64_t affected) {
  Param params[] = {Param::Text(record.uid),      Param::Text(record.key),
                    Param::Text(record.uid),      Param::Text(record.key),
                    Param::Text(record.platform), Param::Text(record.platform_id)};
  Result<mysql::Rows> rows = co_await mysql::AsyncPreparedQuery(conn, kCollisionCheck, params);
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  bool own_holds = false;
  bool other_holds = false;
  for (const mysql::Row& row : rows->rows) {
    bool own = row.size() == 2 && row[0] == "1";
    bool holds = row.size() == 2 && row[1] == record.value;
    own_holds = own_holds || (own && holds);
    other_holds = other_holds || (!own && holds);
  }
  if (!own_holds || (affected != 0 && other_holds)) {
    co_return Fail(kCollision);
  }
  co_return Status();
}

// Executes the prepared upsert and reads the warnings it caused while the statement is still
// open; `affected` gets its affected-row count.
asio::awaitable<Status> ExecuteUpsert(Connection& conn, Statement& stmt,
                                      const model::KVStorage& record, const std::string& now,
                                      std::uint64_t& affected) {
  Param params[] = {Param::Text(record.uid),
                    Param::Text(record.key),
                    Param::Text(record.value),
                    Param::Text(record.platform),
                    Param::Text(record.platform_id),
                    Param::Text(now),
                    Param::Text(now),
                    Param::Null()};
  if (Status executed = co_await stmt.AsyncExecute(params); !executed) {
    co_return executed;
  }
  affected = stmt.affected_rows();
  // A server outside strict SQL mode stores a shortened value and only warns.
  if (stmt.warning_count() > 0) {
    Result<std::optional<std::string>> warning = co_await DataWarning(conn);
    if (!warning) {
      co_return std::unexpected(warning.error());
    }
    if (*warning) {
      co_return Fail(**warning);
    }
  }
  co_return Status();
}

// The INSERT ... ON DUPLICATE KEY UPDATE inside the open transaction.
asio::awaitable<Status> Upsert(Connection& conn, const model::KVStorage& record,
                               const std::string& now) {
  Result<Statement> stmt = co_await Statement::AsyncPrepare(conn, kUpsert);
  if (!stmt) {
    co_return std::unexpected(stmt.error());
  }
  std::uint64_t affected = 0;
  Status executed = co_await ExecuteUpsert(conn, *stmt, record, now, affected);
  co_await stmt->AsyncClose();
  if (!executed) {
    co_return executed;
  }
  // 1 is a plain insert; 2 (value changed) and 0 (same value) are updates of some row.
  if (affected != 1) {
    co_return co_await CheckOwnRow(conn, record, affected);
  }
  co_return Status();
}

// The first live row for (uid, key), read on `conn`.
asio::awaitable<Result<std::string>> Select(Connection& conn, std::string_view uid,
                                            std::string_view key) {
  Result<Statement> stmt = co_await Statement::AsyncPrepare(conn, kSelect);
  if (!stmt) {
    co_return std::unexpected(stmt.error());
  }
  Param params[] = {Param::Text(uid), Param::Text(key), Param::Int(1)};
  Status executed = co_await stmt->AsyncExecuteAndClose(params);
  mysql::Row row;
  Result<bool> found =
      executed ? stmt->Fetch(row) : Result<bool>(std::unexpected(executed.error()));
  co_await stmt->AsyncClose();
  if (!found) {
    co_return std::unexpected(found.error());
  }
  // No row is not an error here: an unknown key reads as the empty value.
  if (!*found) {
    co_return std::string();
  }
  model::KVStorage record;
  if (Status scanned = ScanRecord(stmt->columns(), std::move(row), record); !scanned) {
    co_return std::unexpected(scanned.error());
  }
  co_return std::move(record.value);
}

}  // namespace

asio::awaitable<Result<std::string>> Dao::GetValue(std::string_view uid,
                                                   std::string_view key) const {
  Result<mysql::Lease> lease = co_await db_->AsyncAcquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  co_return co_await Select(**lease, uid, key);
}

asio::awaitable<Status> Dao::SetValue(model::KVStorage record) const {
  Result<mysql::Lease> lease = co_await db_->AsyncAcquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  Connection& conn = **lease;
  if (Status begun = co_await conn.AsyncExec(kStartTransaction); !begun) {
    co_return begun;
  }
  auto now = std::chrono::round<std::chrono::milliseconds>(std::chrono::system_clock::now());
  record.created_at = now;
  record.updated_at = now;
  Status stored = co_await Upsert(conn, record, mysql::FormatTimestamp(now));
  if (!stored) {
    if (Status rolled_back = co_await conn.AsyncExec(kRollback); !rolled_back) {
      // The transaction may still be open; this connection must not serve another call.
      conn.MarkBroken(rolled_back.error().message());
      co_return Fail(stored.error().message() + "; " + rolled_back.error().message());
    }
    co_return stored;
  }
  if (Status committed = co_await conn.AsyncExec(kCommit); !committed) {
    // A COMMIT refused by the server (a deadlock, or a certification conflict on a Galera
    // cluster: 1213) has had its transaction rolled back already. A ROLLBACK that succeeds
    // proves that no transaction is left open, and the connection stays in the pool; only a
    // connection whose state is unknown is thrown away. No retry: the conflict means another
    // set of the same row committed first, and its caller was told so; this caller learns that
    // its value is not stored.
    if (!conn.broken()) {
      if (Status rolled_back = co_await conn.AsyncExec(kRollback); !rolled_back) {
        conn.MarkBroken(rolled_back.error().message());
      }
    }
    co_return committed;
  }
  co_return Status();
}

}  // namespace kvstore::dao
