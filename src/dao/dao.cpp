/*
 * Opens the connection pool, prepares the database and hands the pool to a Dao. New does its
 * checks and the migration over one borrowed connection, and the first step that fails returns its
 * error, so a Dao exists only after a successful migration. The Dao's own methods here pass on to
 * the pool.
 */
#include "dao/dao.h"

#include <string>

#include "dao/connect.h"
#include "dao/dialect.h"
#include "dao/migrate.h"
#include "mysql/pool.h"

namespace kvstore::dao {

Dao::Dao(std::unique_ptr<mysql::Pool> pool, bool causal_reads_ignored)
    : db_(std::move(pool)), causal_reads_ignored_(causal_reads_ignored) {}

Dao::~Dao() = default;

// Callers still queueing for a connection count too: 3 in use and 2 waiting give 5.
std::int64_t Dao::CallsInFlight() const {
  const mysql::Pool::Stats stats = db_->GetStats();
  return stats.in_use + stats.waiting;
}

void Dao::InterruptCalls() const { db_->Interrupt(); }

Result<std::unique_ptr<Dao>> New(std::shared_ptr<const config::Config> config) {
  return New(std::move(config), Options{});
}

Result<std::unique_ptr<Dao>> New(std::shared_ptr<const config::Config> config,
                                 const Options& options) {
  // This reference stays valid because the by-value `config` keeps the object alive until New
  // returns.
  const config::MysqlConfig& m = config->mysql;
  mysql::PoolOptions pool_options;
  pool_options.connect = ConnectOptionsFor(m);
  auto pool = std::make_unique<mysql::Pool>(std::move(pool_options));
  bool causal_reads_ignored = false;
  {
    // Start-up runs on one thread, so one connection carries the version query, the ping and
    // the migration.
    Result<mysql::Lease> conn = pool->Acquire();
    if (!conn) {
      return std::unexpected(conn.error());
    }
    Result<mysql::Rows> version = (*conn)->Query("SELECT VERSION()");
    if (!version) {
      return std::unexpected(version.error());
    }
    std::string text;
    if (!version->rows.empty() && !version->rows[0].empty()) {
      text = version->rows[0][0].value_or("");
    }
    // A version given in the options wins over the server's answer, though the query still has to
    // succeed.
    Dialect dialect = DialectOf(options.server_version.value_or(text));
    if (m.causal_reads) {
      Result<mysql::Rows> wsrep = (*conn)->Query("SELECT @@wsrep_on");
      if (!wsrep) {
        return std::unexpected(wsrep.error());
      }
      // No row, no column, NULL and "0" all set the flag; "1" leaves it false.
      causal_reads_ignored = wsrep->rows.empty() || wsrep->rows[0].empty() ||
                             wsrep->rows[0][0].value_or("0") == "0";
    }
    if (Status pinged = (*conn)->Ping(); !pinged) {
      return std::unexpected(pinged.error());
    }
    pool->SetLimits(m.max_conn, m.max_idle_conn);
    if (Status migrated = Migrate(**conn, dialect); !migrated) {
      return std::unexpected(migrated.error());
    }
  }
  // The lease went out of scope with the block above, before the pool moves.
  return std::make_unique<Dao>(std::move(pool), causal_reads_ignored);
}

}  // namespace kvstore::dao
