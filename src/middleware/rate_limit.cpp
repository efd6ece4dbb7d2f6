/*
 * Turns the two request limits into chain members that ask a RateLimiter for a token and refuse
 * the request when there is none. Each limit has two overloads: the one taking a RateLimit gives
 * an empty handler at rate 0 and otherwise builds the limiter that the second wraps in a
 * coroutine. The handler holds its limiter through a shared_ptr, so copies of one handler draw on
 * the same buckets.
 */
#include "middleware/rate_limit.h"

#include <string>
#include <utility>

#include "http/client_address.h"
#include "metrics/registry.h"
#include "model/api.h"

namespace kvstore::middleware {
namespace {

// Whole seconds until a token is back, rounded up, at least 1: a client that waits that long
// is served.
std::string RetryAfter(std::int64_t wait_nanoseconds) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Adding one nanosecond less than a second before dividing rounds up: 1 ns gives 1 and
  // 1,000,000,001 ns gives 2.
  const std::int64_t seconds = (wait_nanoseconds + kSecond - 1) / kSecond;
  return std::to_string(seconds < 1 ? 1 : seconds);
}

void Refuse(http::RequestContext& c, std::int64_t wait, metrics::RateLimitScope scope) {
  metrics::CountRateLimited(scope);
  c.SetHeader("Retry-After", RetryAfter(wait));
  c.JSON(429, model::RefusalBody());
  // Returning from a member lets the chain go on, so this call is what keeps the endpoint from
  // running.
  c.Abort();
}

}  // namespace

http::Handler AddressLimitMiddleware(RateLimit limit, const http::ClientAddress& client_address) {
  if (limit.rate == 0) return nullptr;
  return AddressLimitMiddleware(
      std::make_shared<RateLimiter>(limit.rate, limit.burst, metrics::RateLimitScope::kAddress),
      client_address);
}

http::Handler AddressLimitMiddleware(std::shared_ptr<RateLimiter> limiter,
                                     const http::ClientAddress& client_address) {
  return [limiter = std::move(limiter),
          &client_address](http::RequestContext& c) -> boost::asio::awaitable<void> {
    if (const std::int64_t wait = limiter->Admit(client_address.Of(c)); wait > 0) {
      Refuse(c, wait, limiter->scope());
    }
    co_return;
  };
}

http::Handler UserLimitMiddleware(RateLimit limit) {
  if (limit.rate == 0) return nullptr;
  return UserLimitMiddleware(
      std::make_shared<RateLimiter>(limit.rate, limit.burst, metrics::RateLimitScope::kUser));
}

http::Handler UserLimitMiddleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::RequestContext& c) -> boost::asio::awaitable<void> {
    const std::any* uid = c.Get("jwt-uid");
    // The pointer form of any_cast gives null for an entry of another type instead of throwing;
    // such a request, like one without the entry, goes on without taking a token.
    const std::string* text = uid != nullptr ? std::any_cast<std::string>(uid) : nullptr;
    if (text == nullptr) co_return;
    if (const std::int64_t wait = limiter->Admit(*text); wait > 0) {
      Refuse(c, wait, limiter->scope());
    }
  };
}

}  // namespace kvstore::middleware
