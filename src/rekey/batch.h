#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "mysql/connection.h"
#include "rekey/progress_record.h"
#include "util/aes.h"

namespace kvstore::rekey {

// What a batch or a pass found, row by row.
struct Tally {
  std::int64_t rows = 0;
  std::int64_t rekeyed = 0;
  std::int64_t already_new = 0;
  std::int64_t empty = 0;
  std::vector<std::int64_t>
      undecryptable;  // ids of values under none of the keys tried, left alone

  void Add(const Tally& other);
};

struct BatchOutcome {
  Tally tally;
  std::int64_t last_id = 0;  // of the last row read; the next batch reads after it
  bool at_end = false;       // fewer rows than asked for: the table has no more
};

struct BatchKeys {
  const util::AesKey& old_key;
  const util::AesKey& new_key;
  // The record this pass started from (its keys, and whether it was a finished pass).
  const ProgressRecord& record;
};

// One batch of a rekey in one transaction: locks the progress record, then up to `limit` rows
// after `after_id`; rewrites those under the old key, advances the record past them and
// commits. Any failure rolls everything back, so a batch is all or nothing and may simply be
// run again. Fails, changing nothing, when the record no longer names this pass's keys (another
// rekey ran meanwhile).
Result<BatchOutcome> RekeyBatch(mysql::Connection& conn, const BatchKeys& keys,
                                std::int64_t after_id, std::int64_t limit);

// The check's batch: reads up to `limit` rows after `after_id`, outside any transaction, and
// lists those whose value does not decrypt under `old_key`. Changes nothing.
Result<BatchOutcome> CheckBatch(mysql::Connection& conn, const util::AesKey& old_key,
                                std::int64_t after_id, std::int64_t limit);

}  // namespace kvstore::rekey
