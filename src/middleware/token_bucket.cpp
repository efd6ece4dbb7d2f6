/*
 * Keeps buckets without a refill timer: each token spent moves the full moment one interval on,
 * and a take is refused while that moment lies further ahead than the slack.
 */
#include "middleware/token_bucket.h"

#include <algorithm>

namespace kvstore::middleware {

BucketRule BucketRule::Of(std::int64_t rate, std::int64_t burst) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t depth = burst > 0 ? burst : rate;
  const std::int64_t interval =
      std::max<std::int64_t>(1, kSecond / std::max<std::int64_t>(1, rate));
  return {.interval = interval, .slack = (std::max<std::int64_t>(1, depth) - 1) * interval};
}

std::int64_t TokenBucket::Take(const BucketRule& rule, std::int64_t now) {
  const std::int64_t start = std::max(full_at_, now);
  const std::int64_t ahead = start - now;
  // A refusal leaves `full_at_` as it was, so retrying early does not lengthen the wait.
  if (ahead > rule.slack) return ahead - rule.slack;
  full_at_ = start + rule.interval;
  return 0;
}

}  // namespace kvstore::middleware
