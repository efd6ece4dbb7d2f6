#pragma once

#include <cstdint>
#include <memory>

#include "http/request_context.h"
#include "middleware/rate_limiter.h"

namespace kvstore::http {
class ClientAddress;
}

namespace kvstore::middleware {

// A limit as configured: `rate` requests a second, `burst` at most at once (0: the rate);
// rate 0 is off.
struct RateLimit {
  std::int64_t rate = 0;
  std::int64_t burst = 0;
};

// The limit per client address, the address the access log names (forwarding headers believed
// only from `client_address`'s trusted proxies, which must outlive the member). It stands
// before the token check, so that requests with bad tokens are limited too. A request over the
// limit is answered 429 with Retry-After (whole seconds, at least 1) and
// {"success":false,"value":""}, counted, and goes no further. An empty handler when the limit
// is off: the chain leaves it out.
http::Handler AddressLimitMiddleware(RateLimit limit, const http::ClientAddress& client_address);
// The same over a limiter given (tests).
http::Handler AddressLimitMiddleware(std::shared_ptr<RateLimiter> limiter,
                                     const http::ClientAddress& client_address);

// The limit per token user ("jwt-uid"), answered as above; after the token check, which sets
// the entry. An empty handler when the limit is off.
http::Handler UserLimitMiddleware(RateLimit limit);
http::Handler UserLimitMiddleware(std::shared_ptr<RateLimiter> limiter);

}  // namespace kvstore::middleware
