/*
 * Runs the statements on the one progress row and converts between that row and ProgressRecord.
 * The lock taken by LockProgress lasts only as long as the caller's transaction, so what it read
 * stays true for a later StartProgress or AdvanceProgress only within that transaction.
 */
#include "rekey/progress_record.h"

#include <array>

#include "mysql/statement.h"
#include "rekey/rekey_statements.h"

namespace kvstore::rekey {

Status CreateProgressTable(mysql::Connection& conn) { return conn.Exec(kCreateProgress); }

Result<std::optional<ProgressRecord>> LockProgress(mysql::Connection& conn) {
  Result<mysql::Rows> rows = conn.Query(kLockProgress);
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty()) return std::nullopt;
  const mysql::Row& row = rows->rows.front();
  if (row.size() != 4) return Fail("kv_rekey: unexpected columns");
  ProgressRecord record;
  record.old_key_check = row[0].value_or("");
  record.new_key_check = row[1].value_or("");
  record.done_through = std::stoll(row[2].value_or("0"));
  // Any text other than "0" counts as finished; NULL does not.
  record.finished = row[3].value_or("0") != "0";
  return record;
}

// Only the check values are taken from keys; the statement itself sets done_through and finished
// to 0.
Status StartProgress(mysql::Connection& conn, const ProgressRecord& keys) {
  const std::array params = {mysql::Param::Text(keys.old_key_check),
                             mysql::Param::Text(keys.new_key_check)};
  Result<mysql::Rows> done = mysql::PreparedQuery(conn, kStartProgress, params);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The statement keeps the larger id and a finished flag once set, so a repeated pass from id 0
// takes nothing back.
Status AdvanceProgress(mysql::Connection& conn, std::int64_t last_id, bool at_end) {
  const std::array params = {mysql::Param::Int(last_id), mysql::Param::Int(at_end ? 1 : 0)};
  Result<mysql::Rows> done = mysql::PreparedQuery(conn, kAdvanceProgress, params);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace kvstore::rekey
