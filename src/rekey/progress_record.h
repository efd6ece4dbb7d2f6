#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "mysql/connection.h"

namespace kvstore::rekey {

// The record in `kv_rekey` of a rekey between two keys, named by their check values
// (util::AesKeyCheck).
struct ProgressRecord {
  std::string old_key_check;
  std::string new_key_check;
  std::int64_t done_through = 0;  // every row up to this id is in a committed batch
  bool finished = false;          // a pass has reached the end of the table

  bool SameKeys(const ProgressRecord& other) const {
    return old_key_check == other.old_key_check && new_key_check == other.new_key_check;
  }
};

// Creates `kv_rekey` when it is missing (a statement of its own, outside any transaction).
Status CreateProgressTable(mysql::Connection& conn);

// Reads the record inside the caller's transaction, locking it (or, when there is none, the gap
// where it would be) until the transaction ends. nullopt when there is no record.
Result<std::optional<ProgressRecord>> LockProgress(mysql::Connection& conn);

// In the caller's transaction, after LockProgress: replaces the record by that of a new rekey
// between `keys`, nothing done yet.
Status StartProgress(mysql::Connection& conn, const ProgressRecord& keys);

// In the caller's transaction: records every row up to `last_id` as done, and the end of the
// table as reached when `at_end`.
Status AdvanceProgress(mysql::Connection& conn, std::int64_t last_id, bool at_end);

}  // namespace kvstore::rekey
