#pragma once

#include <cstdint>
#include <limits>

namespace kvstore::middleware {

// What every bucket of one limit shares: `rate` tokens a second flow in, up to `burst` tokens
// (a burst of 0 means the rate). Both at least 1 once made; times are nanoseconds of one
// steady clock.
struct BucketRule {
  static BucketRule Of(std::int64_t rate, std::int64_t burst);

  std::int64_t interval;  // nanoseconds per token
  std::int64_t slack;     // how far ahead of now a bucket may run out: (burst - 1) intervals
};

// One client's token bucket, held as the moment at which it will be full again (a full
// bucket's moment is now or past). So the whole state is one number, and a bucket that is full
// is the same as one never made: a table may forget it without changing any answer.
class TokenBucket {
 public:
  // Takes one token at `now`: 0 when there was one, else the nanoseconds until there is.
  std::int64_t Take(const BucketRule& rule, std::int64_t now);
  bool Full(std::int64_t now) const { return full_at_ <= now; }

 private:
  std::int64_t full_at_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace kvstore::middleware
