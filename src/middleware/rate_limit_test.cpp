/*
 * Puts the limit handlers in front of a probe endpoint and checks the answer, whether the probe
 * was reached and how far the refusal counter moved. The limiters run on a local variable captured
 * by reference as their clock, so time stands still until the test moves it and the waits are
 * exact. Counts are compared with a reading taken beforehand, since the counters live outside the
 * limiter and may already hold refusals from other tests.
 */
#include "middleware/rate_limit.h"

#include <gtest/gtest.h>

#include "http/client_address.h"
#include "http/test_support.h"
#include "metrics/registry.h"

namespace kvstore::middleware {
namespace {

using http::HandlerChain;
using http::RequestContext;
using http::testing::FakeRequest;
using http::testing::RunChain;

std::uint64_t Refused(metrics::RateLimitScope scope) {
  return metrics::Read().rate_limited[static_cast<std::size_t>(scope)];
}

struct LimitOutcome {
  int status;
  bool reached_endpoint;
  std::string retry_after;
  std::string content_type;
  std::string body;
};

// Runs `members` and then an endpoint over one request.
LimitOutcome Serve(HandlerChain members, FakeRequest request) {
  RequestContext c(request.head, request.body, request.response);
  bool reached = false;
  // The probe goes last, so `reached` stays false when a member before it aborts the chain.
  members.push_back([&reached](RequestContext&) -> boost::asio::awaitable<void> {
    reached = true;
    co_return;
  });
  RunChain(members, c);
  // Headers and body are copied into the outcome because the context and the request end with this
  // call.
  return {c.Status(), reached, std::string(c.Writer().Header().Get("Retry-After")),
          std::string(c.Writer().Header().Get("Content-Type")), request.response.body};
}

TEST(AddressLimitTest, RefusesTheClientBehindATrustedProxyOnceItsBucketIsEmpty) {
  const Result<http::ClientAddress> proxies = http::ClientAddress::Parse({"127.0.0.1"});
  ASSERT_TRUE(proxies.has_value());
  std::int64_t now = 0;
  // One token a second with a burst of 2: at time 0 two requests pass and the third is refused.
  const http::Handler limit =
      AddressLimitMiddleware(std::make_shared<RateLimiter>(
                                 1, 2, metrics::RateLimitScope::kAddress, [&now] { return now; },
                                 RateLimiter::kTableBytes),
                             *proxies);
  // The default peer is the trusted proxy, so the forwarded address becomes the bucket's key
  // unless a test names another peer.
  const auto from = [](const char* forwarded_for, const char* remote = "127.0.0.1") {
    return FakeRequest("GET", "/api/v1/storage/get", {{"X-Forwarded-For", forwarded_for}}, "",
                       remote);
  };
  const std::uint64_t refused_before = Refused(metrics::RateLimitScope::kAddress);

  EXPECT_TRUE(Serve({limit}, from("203.0.113.9")).reached_endpoint);
  EXPECT_TRUE(Serve({limit}, from("203.0.113.9")).reached_endpoint);
  const LimitOutcome over = Serve({limit}, from("203.0.113.9"));
  EXPECT_EQ(over.status, 429);
  EXPECT_FALSE(over.reached_endpoint);
  // Two takes at time 0 put the full moment 2 s ahead; less the slack of 1 s, the wait is exactly
  // 1 s.
  EXPECT_EQ(over.retry_after, "1");
  EXPECT_EQ(over.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(over.body, R"({"success":false,"value":""})");
  EXPECT_EQ(Refused(metrics::RateLimitScope::kAddress), refused_before + 1);

  // Another client of the same proxy has a bucket of its own; an untrusted peer's header is
  // not believed, so that peer is limited as itself.
  EXPECT_TRUE(Serve({limit}, from("203.0.113.10")).reached_endpoint);
  EXPECT_TRUE(Serve({limit}, from("203.0.113.9", "198.51.100.1")).reached_endpoint);

  // One interval at 1 token a second: the spent bucket has a single token back.
  now = 1'000'000'000;
  EXPECT_TRUE(Serve({limit}, from("203.0.113.9")).reached_endpoint);
}

TEST(UserLimitTest, CountsPerTokenUser) {
  std::int64_t now = 0;
  const http::Handler limit = UserLimitMiddleware(std::make_shared<RateLimiter>(
      1, 1, metrics::RateLimitScope::kUser, [&now] { return now; }, RateLimiter::kTableBytes));
  // Plays the part of the token check. The uid must go in as a std::string, the type the limit
  // reads back; with another type the request would pass unlimited.
  const auto as = [](std::string uid) -> http::Handler {
    return [uid](RequestContext& c) -> boost::asio::awaitable<void> {
      c.Set("jwt-uid", uid);
      co_return;
    };
  };
  const std::uint64_t refused_before = Refused(metrics::RateLimitScope::kUser);
  EXPECT_TRUE(Serve({as("alice"), limit}, FakeRequest("GET", "/")).reached_endpoint);
  const LimitOutcome over = Serve({as("alice"), limit}, FakeRequest("GET", "/"));
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.retry_after, "1");
  EXPECT_FALSE(over.reached_endpoint);
  EXPECT_EQ(Refused(metrics::RateLimitScope::kUser), refused_before + 1);
  EXPECT_TRUE(Serve({as("bob"), limit}, FakeRequest("GET", "/")).reached_endpoint);
  EXPECT_TRUE(Serve({as(""), limit}, FakeRequest("GET", "/")).reached_endpoint);
}

TEST(RateLimitTest, OffIsNoMember) {
  const Result<http::ClientAddress> none = http::ClientAddress::Parse({});
  ASSERT_TRUE(none.has_value());
  // A burst alone does not switch a limit on; a rate alone does, as its burst then equals the
  // rate.
  EXPECT_FALSE(AddressLimitMiddleware(RateLimit{.rate = 0, .burst = 5}, *none));
  EXPECT_FALSE(UserLimitMiddleware(RateLimit{}));
  EXPECT_TRUE(UserLimitMiddleware(RateLimit{.rate = 1}));
}

}  // namespace
}  // namespace kvstore::middleware
