#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "metrics/rate_limit_scope.h"
#include "middleware/token_bucket.h"

namespace kvstore::middleware {

// One request-rate limit: a token bucket per key (a client address or a token's uid), in a
// table of bounded size. Thread-safe. The table is split into shards chosen by the key's hash,
// each with its own lock, held only for a lookup and a few sums: requests of different keys
// rarely meet on a lock, and all requests of one key share one bucket whichever I/O thread
// serves them, so the limit holds for the whole instance.
//
// Memory: each shard holds at most kTableBytes / kShards bytes, an entry counted as
// kEntryBytes plus its key's length, so the table never holds more than kTableBytes (at most
// kTableBytes / kEntryBytes entries), whatever the number of keys or their length. A full bucket is
// forgotten (it answers as a new one would); when a shard is full, its least recently used entry
// goes, and that key starts again with a full bucket.
class RateLimiter {
 public:
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kTableBytes = std::size_t{4} << 20;
  static constexpr std::size_t kEntryBytes = 160;
  // Longer keys are held folded to this length (a head and a hash of the whole).
  static constexpr std::size_t kMaxKeyBytes = 256;

  // Nanoseconds of a steady clock.
  using Clock = std::function<std::int64_t()>;

  // `rate` tokens a second, `burst` at most (0: the rate); both at least 1 and at most
  // 1,000,000 (the settings check refuses the rest). `scope` names the metrics it keeps.
  RateLimiter(std::int64_t rate, std::int64_t burst, metrics::RateLimitScope scope);
  // The same on `clock` with `table_bytes` in place of kTableBytes (tests).
  RateLimiter(std::int64_t rate, std::int64_t burst, metrics::RateLimitScope scope, Clock clock,
              std::size_t table_bytes);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token from `key`'s bucket: 0 when the request may go on, else the nanoseconds until
  // the bucket has a token again.
  std::int64_t Admit(std::string_view key);

  metrics::RateLimitScope scope() const { return scope_; }
  // Entries held now, over all shards.
  std::size_t Entries() const;

 private:
  using Lru = std::list<std::pair<std::string, TokenBucket>>;  // most recently used first
  struct Shard {
    mutable std::mutex mu;
    Lru lru;
    std::unordered_map<std::string_view, Lru::iterator> index;  // keys point into `lru`
    std::size_t bytes = 0;
  };

  // Drops the least recently used entry of `shard`; its lock is held.
  void DropOldest(Shard& shard);

  const BucketRule rule_;
  const metrics::RateLimitScope scope_;
  const Clock clock_;
  const std::size_t shard_bytes_;
  std::array<Shard, kShards> shards_;
};

}  // namespace kvstore::middleware
