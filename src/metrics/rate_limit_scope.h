#pragma once

#include <cstddef>

namespace kvstore::metrics {

// Which of the two request-rate limits a count belongs to: the one per client address (before
// the token check) or the one per token user (after it).
enum class RateLimitScope { kAddress, kUser };
inline constexpr std::size_t kRateLimitScopes = 2;

}  // namespace kvstore::metrics
