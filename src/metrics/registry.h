#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/rate_limit_scope.h"
#include "metrics/token_refusal.h"

namespace kvstore::metrics {

// The process's counters: bumped by the HTTP layer, the middleware and the endpoints, read by
// the admin listener's /metrics. Process-wide like the logger, since every layer writes to it
// and none owns the others. Every bump is a relaxed atomic add: no lock on the request path.
// Readers see each counter whole but not all of them at one instant.

enum class DatabaseOperation { kGetValue, kSetValue, kPing };
inline constexpr std::size_t kDatabaseOperations = 3;
std::string_view Name(DatabaseOperation operation);

std::string_view Name(TokenRefusal reason);
std::string_view Name(RateLimitScope scope);

// Upper bounds of the latency histogram, in seconds; a last bucket without bound follows.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The route label of requests that matched no route, of trailing-slash redirects, and of
// requests the connection refused while reading them (400, 413, 431; no chain ran). Route labels
// proper are paths, which begin with "/".
inline constexpr std::string_view kUnmatchedRoute = "unmatched";
inline constexpr std::string_view kRedirectRoute = "redirect";
inline constexpr std::string_view kUnreadRoute = "unread";

// Gives `route` its own counters; called while routes are registered, before serving. Routes
// beyond a fixed number of slots, and labels never registered, are counted as unmatched.
void RegisterRoute(std::string_view route);

// One answered request: its route label, status, time in the handler and body sizes.
void CountRequest(std::string_view route, int status, std::uint64_t nanoseconds,
                  std::uint64_t request_body_bytes, std::uint64_t response_body_bytes);
void CountDatabaseError(DatabaseOperation operation);
void CountTokenRefusal(TokenRefusal reason);
// A request answered 429 by the limit of `scope`.
void CountRateLimited(RateLimitScope scope);
// The limit of `scope` keeps `delta` more (or, negative, fewer) entries in its table.
void AddRateLimitEntries(RateLimitScope scope, std::int64_t delta);
// An accept that failed for want of a file descriptor.
void CountAcceptDescriptorShortage();

struct RouteSnapshot {
  std::string route;
  std::vector<std::pair<int, std::uint64_t>> statuses;  // only statuses seen, ascending
  // Per bucket, not cumulative; the last is the one without bound.
  std::array<std::uint64_t, kLatencyBounds.size() + 1> latency{};
  std::uint64_t latency_nanoseconds = 0;
};

struct Snapshot {
  std::vector<RouteSnapshot> routes;  // in registration order, unmatched, redirect, unread first
  std::uint64_t request_body_bytes = 0;
  std::uint64_t response_body_bytes = 0;
  std::array<std::uint64_t, kDatabaseOperations> database_errors{};
  std::array<std::uint64_t, kTokenRefusals> token_refusals{};
  std::array<std::uint64_t, kRateLimitScopes> rate_limited{};
  std::array<std::int64_t, kRateLimitScopes> rate_limit_entries{};
  std::uint64_t accept_descriptor_shortages = 0;
  double start_time_seconds = 0;  // Unix time at which the process started counting
};

// Thread-safe; may run while requests are counted.
Snapshot Read();

}  // namespace kvstore::metrics
