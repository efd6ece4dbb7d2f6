#pragma once

#include "base/result.h"
#include "config/config.h"

namespace kvstore::rekey {

struct Request {
  // Its `[mysql]` names the database; its `aes_key` is the key the values go to.
  const config::Config& new_config;
  // Only its `aes_key` is read: the key the values are under now.
  const config::Config& old_config;
  // Change nothing: only list the values that do not decrypt under the old key.
  bool check_only = false;
};

// The maintenance command, run instead of the service with settings the start-up check has
// passed. Re-encrypts every stored value (soft-deleted rows included; the empty text stays
// empty) from the old key to the new one in batches, each its own transaction, recording its
// progress in `kv_rekey`, so that a run killed at any point is finished by the next. Writes a
// start line, progress (see Progress) and one summary line. Yields the exit status: 0 when
// every value is done, 1 when some decrypt under neither key (listed, left as they are); an
// error (refused settings, the database) for the caller to report with exit status 2.
Result<int> Run(const Request& request);

}  // namespace kvstore::rekey
