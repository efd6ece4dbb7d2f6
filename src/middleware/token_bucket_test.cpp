/*
 * Drives buckets with chosen times and checks each wait to the nanosecond. The first test replays
 * rows of takes on one bucket per case, so a row's answer depends on the rows before it; the
 * second checks the moment at which a bucket counts as full.
 */
#include "middleware/token_bucket.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvstore::middleware {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000 * kMs;

TEST(TokenBucketTest, SpendsTheBurstThenRefillsAtTheRate) {
  // In the first case three takes at 0 put the full moment at 3 s. The take at 400 ms finds it 2.6
  // s ahead, and less the slack of 2 s that leaves a wait of 600 ms.
  const struct {
    const char* name;
    std::int64_t rate;
    std::int64_t burst;
    // Each take: when (ns), and the wait it answers (0: taken).
    std::vector<std::pair<std::int64_t, std::int64_t>> takes;
  } cases[] = {
      {"burst of 3 at once, then one token a second",
       1,
       3,
       {{0, 0},
        {0, 0},
        {0, 0},
        {0, kSecond},
        {400 * kMs, 600 * kMs},
        {kSecond, 0},
        {kSecond, kSecond}}},
      {"burst 0 means the rate", 2, 0, {{0, 0}, {0, 0}, {0, 500 * kMs}, {500 * kMs, 0}}},
      {"burst below the rate", 10, 1, {{0, 0}, {0, 100 * kMs}, {99 * kMs, kMs}, {100 * kMs, 0}}},
      {"a refused take costs nothing",
       1,
       1,
       {{0, 0}, {1, kSecond - 1}, {2, kSecond - 2}, {kSecond, 0}}},
      {"idle time refills no more than the burst",
       1,
       2,
       {{0, 0}, {100 * kSecond, 0}, {100 * kSecond, 0}, {100 * kSecond, kSecond}}},
      {"a clock that starts far out", 1, 1, {{1LL << 62, 0}, {1LL << 62, kSecond}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BucketRule rule = BucketRule::Of(c.rate, c.burst);
    TokenBucket bucket;
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(bucket.Take(rule, c.takes[i].first), c.takes[i].second);
    }
  }
}

TEST(TokenBucketTest, IsFullOnceEveryTokenIsBack) {
  const BucketRule rule = BucketRule::Of(4, 2);  // 250 ms a token
  TokenBucket bucket;
  EXPECT_TRUE(bucket.Full(0));
  ASSERT_EQ(bucket.Take(rule, 0), 0);
  ASSERT_EQ(bucket.Take(rule, 0), 0);
  // The two takes moved the full moment to 250 ms and then to 500 ms, so 499 ms is the last whole
  // millisecond before it.
  EXPECT_FALSE(bucket.Full(499 * kMs));
  EXPECT_TRUE(bucket.Full(500 * kMs));
  // Full means the same as new: the whole burst is there again.
  EXPECT_EQ(bucket.Take(rule, 500 * kMs), 0);
  EXPECT_EQ(bucket.Take(rule, 500 * kMs), 0);
  EXPECT_EQ(bucket.Take(rule, 500 * kMs), 250 * kMs);
}

}  // namespace
}  // namespace kvstore::middleware
