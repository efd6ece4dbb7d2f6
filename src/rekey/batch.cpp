/*
 * Reads rows in ascending id order and tries the keys on each value; a rekey also re-encrypts and
 * writes back the values Classify picks. RekeyBatch owns the transaction and leaves the work
 * inside it to RekeyRows, which locks the progress record before the rows and advances it only
 * after the rewrite. CheckBatch reads without locks and writes nothing. Both return the last id
 * read, which is the after_id of the next batch.
 */
#include "rekey/batch.h"

#include <array>
#include <string>

#include "mysql/statement.h"
#include "rekey/classify.h"
#include "rekey/rekey_statements.h"

namespace kvstore::rekey {
namespace {

struct StoredRow {
  std::int64_t id;
  std::string value;
};

Result<std::vector<StoredRow>> ReadRows(mysql::Connection& conn, const char* sql,
                                        std::int64_t after_id, std::int64_t limit) {
  const std::array params = {mysql::Param::Int(after_id), mysql::Param::Int(limit)};
  Result<mysql::Rows> rows = mysql::PreparedQuery(conn, sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<StoredRow> out;
  out.reserve(rows->rows.size());
  for (const mysql::Row& row : rows->rows) {
    // A NULL id is an error, while a NULL value is read as the empty text and so is counted as
    // empty.
    if (row.size() != 2 || !row[0]) return Fail("kv_storage: unexpected row");
    out.push_back({std::stoll(*row[0]), row[1].value_or("")});
  }
  return out;
}

struct NewText {
  std::int64_t id;
  std::string value;
};

Status Rewrite(mysql::Connection& conn, const std::vector<NewText>& rows) {
  // Without rows the statement would have a CASE with no WHEN, which is not valid SQL.
  if (rows.empty()) return {};
  Result<mysql::Statement> statement =
      mysql::Statement::Prepare(conn, RewriteStatement(rows.size()));
  if (!statement) return std::unexpected(statement.error());
  // The order must match the placeholders of RewriteStatement: for ids 7 and 9 it is 7, text, 9,
  // text, then 7, 9 for the IN list, hence three per row.
  std::vector<mysql::Param> params;
  params.reserve(3 * rows.size());
  for (const NewText& row : rows) {
    params.push_back(mysql::Param::Int(row.id));
    params.push_back(mysql::Param::Text(row.value));
  }
  for (const NewText& row : rows) params.push_back(mysql::Param::Int(row.id));
  if (Status run = statement->Execute(params); !run) return run;
  // A count that differs from the batch is a failure, so that the caller rolls back instead of
  // recording rows as done that were not all written.
  if (statement->affected_rows() != rows.size()) {
    return Fail("kv_storage: " + std::to_string(statement->affected_rows()) + " of " +
                std::to_string(rows.size()) + " rows rewritten");
  }
  return {};
}

// Everything of the batch between START TRANSACTION and COMMIT.
Status RekeyRows(mysql::Connection& conn, const BatchKeys& keys, std::int64_t after_id,
                 std::int64_t limit, BatchOutcome& outcome) {
  Result<std::optional<ProgressRecord>> record = LockProgress(conn);
  if (!record) return std::unexpected(record.error());
  // The finished flag is compared too, because it decides below which part every row belongs to;
  // the keys alone would not show that another pass had reached the end meanwhile.
  if (!*record || !(*record)->SameKeys(keys.record) ||
      (*record)->finished != keys.record.finished) {
    return Fail("kv_rekey: the progress record changed while this rekey ran (another rekey?)");
  }
  Result<std::vector<StoredRow>> rows = ReadRows(conn, kLockBatch, after_id, limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<NewText> rewrites;
  for (const StoredRow& row : *rows) {
    const std::optional<std::string> old_plain = StrictAesDecrypt(keys.old_key, row.value);
    const bool under_new = StrictAesDecrypt(keys.new_key, row.value).has_value();
    // With done_through at 500 in an unfinished record, row 500 is in the done part and row 501 is
    // pending. A finished record puts every row in the done part.
    const Part part =
        (*record)->finished || row.id <= (*record)->done_through ? Part::kDone : Part::kPending;
    ++outcome.tally.rows;
    switch (Classify(row.value.empty(), old_plain.has_value(), under_new, part)) {
      case RowFate::kEmpty:
        ++outcome.tally.empty;
        break;
      case RowFate::kDone:
        ++outcome.tally.already_new;
        break;
      case RowFate::kNeither:
        // Such a row does not stop the batch: the record still moves past it, and its id reaches
        // the caller through the tally.
        outcome.tally.undecryptable.push_back(row.id);
        break;
      case RowFate::kRekey: {
        // Classify yields kRekey only when the old key fits, so old_plain holds a value here.
        Result<std::string> stored = AesEncrypt(keys.new_key, *old_plain);
        if (!stored) return std::unexpected(stored.error());
        rewrites.push_back({row.id, std::move(*stored)});
        ++outcome.tally.rekeyed;
        break;
      }
    }
  }
  if (Status rewritten = Rewrite(conn, rewrites); !rewritten) return rewritten;
  // When the table ends exactly on a full batch, at_end stays false and one more batch, which
  // reads no rows, finds the end.
  outcome.at_end = static_cast<std::int64_t>(rows->size()) < limit;
  // An empty batch has no last row, so the position stays where it was.
  outcome.last_id = rows->empty() ? after_id : rows->back().id;
  return AdvanceProgress(conn, outcome.last_id, outcome.at_end);
}

}  // namespace

void Tally::Add(const Tally& other) {
  rows += other.rows;
  rekeyed += other.rekeyed;
  already_new += other.already_new;
  empty += other.empty;
  undecryptable.insert(undecryptable.end(), other.undecryptable.begin(), other.undecryptable.end());
}

Result<BatchOutcome> RekeyBatch(mysql::Connection& conn, const BatchKeys& keys,
                                std::int64_t after_id, std::int64_t limit) {
  if (Status started = conn.Exec(kStartTransaction); !started) {
    return std::unexpected(started.error());
  }
  BatchOutcome outcome;
  Status done = RekeyRows(conn, keys, after_id, limit, outcome);
  // A failed commit takes the same path as a failed batch: rollback, then the error of the commit.
  if (done) done = conn.Exec(kCommit);
  if (!done) {
    // A connection whose transaction may still be open is not used again.
    if (!conn.broken() && !conn.Exec(kRollback)) conn.MarkBroken("rollback failed");
    return std::unexpected(done.error());
  }
  return outcome;
}

Result<BatchOutcome> CheckBatch(mysql::Connection& conn, const util::AesKey& old_key,
                                std::int64_t after_id, std::int64_t limit) {
  Result<std::vector<StoredRow>> rows = ReadRows(conn, kReadBatch, after_id, limit);
  if (!rows) return std::unexpected(rows.error());
  BatchOutcome outcome;
  for (const StoredRow& row : *rows) {
    ++outcome.tally.rows;
    // The empty text is stored unencrypted, so it is sorted out before the key is tried.
    if (row.value.empty()) {
      ++outcome.tally.empty;
    } else if (!StrictAesDecrypt(old_key, row.value)) {
      // Only the old key is tried, so a value already under the new key is normally listed here as
      // well.
      outcome.tally.undecryptable.push_back(row.id);
    }
  }
  outcome.at_end = static_cast<std::int64_t>(rows->size()) < limit;
  outcome.last_id = rows->empty() ? after_id : rows->back().id;
  return outcome;
}

}  // namespace kvstore::rekey
