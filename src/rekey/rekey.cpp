#include "rekey/rekey.h"

#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "dao/connect.h"
#include "log/log.h"
#include "mysql/statement.h"
#include "rekey/batch.h"
#include "rekey/progress.h"
#include "rekey/retry.h"
#include "rekey/rekey_statements.h"
#include "util/aes.h"

namespace kvstore::rekey {
namespace {

// Rows per batch: enough to spread a transaction's cost, few enough that a batch holds its
// locks briefly and a retry repeats little.
constexpr std::int64_t kBatchRows = 500;
Result<std::int64_t> CountAfter(mysql::Connection& conn, std::int64_t after_id) {
  const std::array params = {mysql::Param::Int(after_id)};
  Result<mysql::Rows> rows = mysql::PreparedQuery(conn, kCountAfter, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) {
    return Fail("kv_storage: no count");
  }
  return std::stoll(*rows->rows[0][0]);
}

std::string Ids(const std::vector<std::int64_t>& ids) {
  std::string text;
  for (std::int64_t id : ids) {
    if (!text.empty()) text += ',';
    text += std::to_string(id);
  }
  return text;
}

// Where the values are, never who logs in.
log::Fields DatabaseFields(const config::MysqlConfig& mysql) {
  return {{"host", mysql.host.empty() ? "localhost" : mysql.host},
          {"port", std::to_string(mysql.port)},
          {"database", mysql.database}};
}

void Summarise(std::string_view message, const Tally& tally, const Progress& progress,
               bool check_only) {
  log::Fields fields = {{"rows", std::to_string(tally.rows)}};
  if (!check_only) {
    fields.push_back({"rekeyed", std::to_string(tally.rekeyed)});
    fields.push_back({"already_new", std::to_string(tally.already_new)});
  }
  fields.push_back({"empty", std::to_string(tally.empty)});
  fields.push_back({"undecryptable", std::to_string(tally.undecryptable.size())});
  if (!tally.undecryptable.empty()) fields.push_back({"ids", Ids(tally.undecryptable)});
  fields.push_back({"rate", std::to_string(static_cast<std::int64_t>(progress.Rate())) + "/s"});
  log::Write(tally.undecryptable.empty() ? log::Level::kInfo : log::Level::kError, message, fields);
}

// The record this pass works under, and the id it starts after: a new rekey's record (none, or a
// finished one of other keys), the unfinished one of these keys (resumed where its committed
// batches ended), or the finished one of these keys (every value looked at again; a text under
// both keys is taken as done). An unfinished record of other keys is refused: its done part is
// under a key this pass does not know.
struct Start {
  ProgressRecord record;
  std::int64_t after_id = 0;
};

Result<Start> BeginPass(mysql::Connection& conn, const ProgressRecord& keys) {
  if (Status begun = conn.Exec(kStartTransaction); !begun) return std::unexpected(begun.error());
  auto decide = [&]() -> Result<Start> {
    Result<std::optional<ProgressRecord>> found = LockProgress(conn);
    if (!found) return std::unexpected(found.error());
    if (*found && (*found)->SameKeys(keys)) {
      return Start{**found, (*found)->finished ? 0 : (*found)->done_through};
    }
    if (*found && !(*found)->finished) {
      return Fail("kv_rekey records an unfinished rekey between two other keys (done through id " +
                  std::to_string((*found)->done_through) +
                  "): finish it with the files it was started with first");
    }
    if (Status started = StartProgress(conn, keys); !started) {
      return std::unexpected(started.error());
    }
    return Start{keys, 0};
  };
  Result<Start> start = decide();
  Status ended = start ? conn.Exec(kCommit) : Status();
  if (!start || !ended) {
    if (!conn.broken() && !conn.Exec(kRollback)) conn.MarkBroken("rollback failed");
    if (!start) return start;
    return std::unexpected(ended.error());
  }
  return start;
}

// Runs `batch` (connection, the id to start after) from `after` to the end of the table, each
// batch retried as WithRetry does, with the progress shown and one summary line at the end.
// Exit status 1 when some value decrypts under neither key.
template <class Batch>
Result<int> RunBatches(ConnectionPtr& conn, const mysql::ConnectOptions& options,
                       std::int64_t total, std::int64_t after, bool terminal,
                       std::string_view summary, bool check_only, const Batch& batch) {
  Progress progress(total, terminal);
  Tally tally;
  for (;;) {
    Result<BatchOutcome> done =
        WithRetry(conn, options, &progress, [&](mysql::Connection& c) { return batch(c, after); });
    if (!done) return std::unexpected(done.error());
    tally.Add(done->tally);
    progress.Advance(done->tally.rows);
    after = done->last_id;
    if (done->at_end) break;
  }
  progress.Clear();
  Summarise(summary, tally, progress, check_only);
  return tally.undecryptable.empty() ? 0 : 1;
}

Result<int> RunCheck(ConnectionPtr& conn, const mysql::ConnectOptions& options,
                     const util::AesKey& old_key, bool terminal) {
  Result<std::int64_t> total =
      WithRetry(conn, options, nullptr, [](mysql::Connection& c) { return CountAfter(c, 0); });
  if (!total) return std::unexpected(total.error());
  return RunBatches(conn, options, *total, 0, terminal, "rekey check", true,
                    [&](mysql::Connection& c, std::int64_t after) {
                      return CheckBatch(c, old_key, after, kBatchRows);
                    });
}

Result<int> RunRekey(ConnectionPtr& conn, const mysql::ConnectOptions& options,
                     const util::AesKey& old_key, const util::AesKey& new_key, bool terminal) {
  // The count goes first: it fails on a database without `kv_storage`, before anything is made.
  Result<std::int64_t> all =
      WithRetry(conn, options, nullptr, [](mysql::Connection& c) { return CountAfter(c, 0); });
  if (!all) return std::unexpected(all.error());
  if (Status created = conn->Exec(kCreateProgress); !created) {
    return std::unexpected(created.error());
  }
  ProgressRecord keys;
  Result<std::string> old_check = util::AesKeyCheck(old_key);
  Result<std::string> new_check = util::AesKeyCheck(new_key);
  if (!old_check || !new_check) return std::unexpected((old_check ? new_check : old_check).error());
  keys.old_key_check = *old_check;
  keys.new_key_check = *new_check;
  Result<Start> start =
      WithRetry(conn, options, nullptr, [&](mysql::Connection& c) { return BeginPass(c, keys); });
  if (!start) return std::unexpected(start.error());
  if (start->record.finished) {
    log::Info("rekey between these keys finished before: looking at every value again");
  } else if (start->after_id > 0) {
    log::Info("rekey resumed", {{"done_through", std::to_string(start->after_id)}});
  }
  Result<std::int64_t> total = WithRetry(
      conn, options, nullptr, [&](mysql::Connection& c) { return CountAfter(c, start->after_id); });
  if (!total) return std::unexpected(total.error());

  const BatchKeys batch_keys{old_key, new_key, start->record};
  return RunBatches(conn, options, *total, start->after_id, terminal, "rekey done", false,
                    [&](mysql::Connection& c, std::int64_t after) {
                      return RekeyBatch(c, batch_keys, after, kBatchRows);
                    });
}

}  // namespace

Result<int> Run(const Request& request) {
  const util::AesKey old_key(request.old_config.crypto.aes_key);
  const util::AesKey new_key(request.new_config.crypto.aes_key);
  if (!request.check_only && old_key.bytes() == new_key.bytes()) {
    return Fail("-rekey-from: both files hold the same [crypto] aes_key: nothing to re-encrypt");
  }
  const config::MysqlConfig& mysql = request.new_config.mysql;
  if (request.check_only) {
    log::Info("rekey check: nothing is changed; stop every kvstore instance before the rekey",
              DatabaseFields(mysql));
  } else {
    log::Info(
        "rekey: every kvstore instance must be stopped first; a value written while this runs "
        "may be left under the old key",
        DatabaseFields(mysql));
  }
  const mysql::ConnectOptions options = dao::ConnectOptionsFor(mysql);
  Result<ConnectionPtr> conn = mysql::Connection::Open(options);
  if (!conn) return std::unexpected(conn.error());
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (request.check_only) return RunCheck(*conn, options, old_key, terminal);
  return RunRekey(*conn, options, old_key, new_key, terminal);
}

}  // namespace kvstore::rekey
