/*
 * Exercises the metrics registry through its public functions: the choice of bucket, the shared
 * slot of a route registered twice, the fallback for unknown routes and bumps from several
 * threads. The registry is process-wide and is not reset between tests, so they use route labels
 * of their own, or compare with a count taken beforehand.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kvstore::metrics {
namespace {

// Returns a reference into `snapshot`, so the result is valid only as long as the snapshot is.
const RouteSnapshot& RouteOf(const Snapshot& snapshot, std::string_view route) {
  auto found = std::find_if(snapshot.routes.begin(), snapshot.routes.end(),
                            [&](const RouteSnapshot& r) { return r.route == route; });
  EXPECT_NE(found, snapshot.routes.end()) << route;
  return *found;
}

// A status that is not listed means zero, because Read leaves out statuses without a count.
std::uint64_t StatusCount(const RouteSnapshot& route, int status) {
  for (const auto& [code, count] : route.statuses) {
    if (code == status) return count;
  }
  return 0;
}

TEST(Registry, CountsByRouteStatusAndLatencyBucket) {
  RegisterRoute("/counted");
  RegisterRoute("/counted");  // a second engine registering the same path shares the slot
  const std::uint64_t ms = 1'000'000;
  struct {
    std::uint64_t nanoseconds;
    std::size_t bucket;
  } cases[] = {
      {0, 0},        // below the first bound
      {500'000, 0},  // on a bound: that bucket (le is inclusive)
      {500'001, 1}, {10 * ms, 4}, {20'000 * ms, kLatencyBounds.size()},  // beyond the last bound
  };
  for (const auto& c : cases) CountRequest("/counted", 200, c.nanoseconds, 3, 5);
  CountRequest("/counted", 404, 0, 0, 0);

  const Snapshot snapshot = Read();
  EXPECT_EQ(std::count_if(snapshot.routes.begin(), snapshot.routes.end(),
                          [](const RouteSnapshot& r) { return r.route == "/counted"; }),
            1);
  const RouteSnapshot& route = RouteOf(snapshot, "/counted");
  EXPECT_EQ(StatusCount(route, 200), std::size(cases));
  EXPECT_EQ(StatusCount(route, 404), 1u);
  std::array<std::uint64_t, kLatencyBounds.size() + 1> expected{};
  for (const auto& c : cases) ++expected[c.bucket];
  // The 404 request took 0 ns, so it belongs to the first bucket too.
  ++expected[0];
  EXPECT_EQ(route.latency, expected);
  EXPECT_EQ(route.latency_nanoseconds, 500'000 + 500'001 + 10 * ms + 20'000 * ms);
  // A lower bound, because the byte total covers all routes of the process; the five cases add 3
  // bytes each, 15 in all.
  EXPECT_GE(snapshot.request_body_bytes, 3 * std::size(cases));
  EXPECT_GT(snapshot.start_time_seconds, 1.7e9);
}

TEST(Registry, UnregisteredRouteCountsAsUnmatched) {
  // The temporary snapshot lives until the end of this full expression, long enough for
  // StatusCount to read through the reference.
  const std::uint64_t before = StatusCount(RouteOf(Read(), kUnmatchedRoute), 418);
  CountRequest("/never-registered", 418, 0, 0, 0);
  const Snapshot after = Read();
  EXPECT_EQ(StatusCount(RouteOf(after, kUnmatchedRoute), 418), before + 1);
  EXPECT_EQ(std::count_if(after.routes.begin(), after.routes.end(),
                          [](const RouteSnapshot& r) { return r.route == "/never-registered"; }),
            0);
}

TEST(Registry, ConcurrentBumpsAreNotLost) {
  RegisterRoute("/concurrent");
  // Refusals are not kept by route, so only their growth can be checked. The route is used by this
  // test alone, which allows an exact count below.
  const std::uint64_t refusals_before =
      Read().token_refusals[static_cast<std::size_t>(TokenRefusal::kExpired)];
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        CountRequest("/concurrent", 200, 1, 0, 0);
        CountTokenRefusal(TokenRefusal::kExpired);
      }
    });
  }
  // Joining makes the relaxed adds of the threads visible to the Read that follows.
  for (std::thread& t : threads) t.join();
  const Snapshot snapshot = Read();
  // 8 threads with 10,000 requests each give 80,000; a lost update would leave fewer.
  EXPECT_EQ(StatusCount(RouteOf(snapshot, "/concurrent"), 200), kThreads * kEach);
  EXPECT_EQ(snapshot.token_refusals[static_cast<std::size_t>(TokenRefusal::kExpired)],
            refusals_before + kThreads * kEach);
}

}  // namespace
}  // namespace kvstore::metrics
