#include "middleware/rate_limiter.h"

#include <chrono>

#include "metrics/registry.h"

namespace kvstore::middleware {
namespace {

// Full buckets dropped from the cold end per request: enough for idle entries to go as fast as
// new ones come, without a sweep that would hold the lock for long.
constexpr int kSweepPerAdmit = 2;

std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::size_t Charge(std::string_view key) { return RateLimiter::kEntryBytes + key.size(); }

// A key too long to hold as it is: its head, its length and a hash of the whole. Two such keys
// share a bucket only when all three agree.
std::string FoldKey(std::string_view key) {
  constexpr std::size_t kHead = RateLimiter::kMaxKeyBytes - 40;
  return std::string(key.substr(0, kHead)) + "#" + std::to_string(key.size()) + "#" +
         std::to_string(std::hash<std::string_view>{}(key));
}

}  // namespace

RateLimiter::RateLimiter(std::int64_t rate, std::int64_t burst, metrics::RateLimitScope scope)
    : RateLimiter(rate, burst, scope, SteadyNow, kTableBytes) {}

RateLimiter::RateLimiter(std::int64_t rate, std::int64_t burst, metrics::RateLimitScope scope,
                         Clock clock, std::size_t table_bytes)
    : rule_(BucketRule::Of(rate, burst)),
      scope_(scope),
      clock_(std::move(clock)),
      shard_bytes_(table_bytes / kShards) {}

RateLimiter::~RateLimiter() {
  metrics::AddRateLimitEntries(scope_, -static_cast<std::int64_t>(Entries()));
}

void RateLimiter::DropOldest(Shard& shard) {
  const auto& [key, bucket] = shard.lru.back();
  shard.bytes -= Charge(key);
  shard.index.erase(key);
  shard.lru.pop_back();
  metrics::AddRateLimitEntries(scope_, -1);
}

std::int64_t RateLimiter::Admit(std::string_view key) {
  std::string folded;
  if (key.size() > kMaxKeyBytes) {
    folded = FoldKey(key);
    key = folded;
  }
  const std::int64_t now = clock_();
  Shard& shard = shards_[std::hash<std::string_view>{}(key) % kShards];
  const std::lock_guard lock(shard.mu);
  std::int64_t wait = 0;
  if (auto found = shard.index.find(key); found != shard.index.end()) {
    shard.lru.splice(shard.lru.begin(), shard.lru, found->second);
    wait = found->second->second.Take(rule_, now);
  } else {
    while (!shard.lru.empty() && shard.bytes + Charge(key) > shard_bytes_) DropOldest(shard);
    shard.lru.emplace_front(std::string(key), TokenBucket());
    wait = shard.lru.front().second.Take(rule_, now);
    shard.index.emplace(shard.lru.front().first, shard.lru.begin());
    shard.bytes += Charge(key);
    metrics::AddRateLimitEntries(scope_, 1);
  }
  for (int i = 0; i < kSweepPerAdmit && shard.lru.back().second.Full(now); ++i) DropOldest(shard);
  return wait;
}

std::size_t RateLimiter::Entries() const {
  std::size_t entries = 0;
  for (const Shard& shard : shards_) {
    const std::lock_guard lock(shard.mu);
    entries += shard.lru.size();
  }
  return entries;
}

}  // namespace kvstore::middleware
