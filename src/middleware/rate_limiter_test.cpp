#include "middleware/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.h"

namespace kvstore::middleware {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr auto kScope = metrics::RateLimitScope::kAddress;

std::int64_t GaugeNow() {
  return metrics::Read().rate_limit_entries[static_cast<std::size_t>(kScope)];
}

// A limiter on a clock the test moves.
struct Fixture {
  explicit Fixture(std::int64_t rate, std::int64_t burst,
                   std::size_t table_bytes = RateLimiter::kTableBytes)
      : limiter(
            rate, burst, kScope, [this] { return now.load(); }, table_bytes) {}
  std::atomic<std::int64_t> now{0};
  RateLimiter limiter;
};

TEST(RateLimiterTest, KeepsOneBucketPerKey) {
  Fixture f(1, 2);
  EXPECT_EQ(f.limiter.Admit("10.0.0.1"), 0);
  EXPECT_EQ(f.limiter.Admit("10.0.0.1"), 0);
  EXPECT_EQ(f.limiter.Admit("10.0.0.1"), kSecond);
  EXPECT_EQ(f.limiter.Admit("10.0.0.2"), 0);
  f.now = kSecond;
  EXPECT_EQ(f.limiter.Admit("10.0.0.1"), 0);
  EXPECT_EQ(f.limiter.Admit("10.0.0.1"), kSecond);
}

TEST(RateLimiterTest, HoldsNoMoreThanItsBytes) {
  const std::int64_t before = GaugeNow();
  // Room for about four entries a shard.
  const std::size_t table_bytes = RateLimiter::kShards * 4 * (RateLimiter::kEntryBytes + 8);
  {
    Fixture f(1, 1, table_bytes);
    for (int i = 0; i < 10'000; ++i) {
      EXPECT_EQ(f.limiter.Admit("key-" + std::to_string(i)), 0) << i;
    }
    const std::size_t held = f.limiter.Entries();
    EXPECT_LE(held, table_bytes / RateLimiter::kEntryBytes);
    EXPECT_GE(held, RateLimiter::kShards);
    EXPECT_EQ(GaugeNow() - before, static_cast<std::int64_t>(held));

    // The most recent keys are held: still limited.
    EXPECT_GT(f.limiter.Admit("key-9999"), 0);
  }
  EXPECT_EQ(GaugeNow(), before);
}

TEST(RateLimiterTest, FullBucketsGoAsLaterRequestsComeBy) {
  Fixture f(1, 1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(f.limiter.Admit("old-" + std::to_string(i)), 0);
  EXPECT_EQ(f.limiter.Entries(), 1000u);
  f.now = 10 * kSecond;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(f.limiter.Admit("new-" + std::to_string(i)), 0);
  // Each request drops up to two full buckets from its shard's cold end.
  EXPECT_LE(f.limiter.Entries(), 1000u + RateLimiter::kShards);
  // A forgotten key answers as a new one, as it would have held.
  EXPECT_EQ(f.limiter.Admit("old-0"), 0);
}

TEST(RateLimiterTest, LongKeysAreHeldFoldedAndStayApart) {
  Fixture f(1, 1,
            RateLimiter::kShards * 2 * (RateLimiter::kEntryBytes + RateLimiter::kMaxKeyBytes));
  const std::string a(1 << 20, 'a');
  std::string b = a;
  b.back() = 'b';
  EXPECT_EQ(f.limiter.Admit(a), 0);
  EXPECT_EQ(f.limiter.Admit(b), 0);
  EXPECT_GT(f.limiter.Admit(a), 0);
  EXPECT_GT(f.limiter.Admit(b), 0);
  EXPECT_EQ(f.limiter.Entries(), 2u);
}

// Many threads on few keys: every token is handed out once (run under TSan for the locks).
TEST(RateLimiterTest, ThreadsShareEachKeysBucket) {
  constexpr int kBurst = 1000;
  constexpr int kKeys = 4;
  Fixture f(1, kBurst);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBurst; ++i) {
        if (f.limiter.Admit("key-" + std::to_string((t + i) % kKeys)) == 0) ++admitted;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), kKeys * kBurst);
}

}  // namespace
}  // namespace kvstore::middleware
