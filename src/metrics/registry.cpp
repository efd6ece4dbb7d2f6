/*
 * Keeps the process's metrics in one global registry of atomic counters and copies them into a
 * Snapshot on request. Routes fill a fixed array of slots in order and become visible when
 * `published` is raised. A counting thread finds its slot without a lock and bumps it with relaxed
 * adds. Register a route before counting it, since a lookup that finds no slot lands in the
 * unmatched one.
 */
#include "metrics/registry.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace kvstore::metrics {
namespace {

constexpr int kFirstStatus = 100;
constexpr int kLastStatus = 599;
constexpr std::size_t kRouteSlots = 64;

using Counter = std::atomic<std::uint64_t>;

// The counters of one route. A slot never moves, so a reference returned by Find stays good while
// later routes are registered.
struct RouteSlot {
  std::string route;  // written once, before the slot is published
  // One counter for each status from 100 to 599, so 404 sits at index 304.
  std::array<Counter, kLastStatus - kFirstStatus + 1> statuses{};
  std::array<Counter, kLatencyBounds.size() + 1> latency{};
  Counter latency_nanoseconds{0};
};

struct Registry {
  Registry() {
    // This one must come first: it takes slot 0, which Find returns when no route matches.
    Publish(kUnmatchedRoute);
    Publish(kRedirectRoute);
    Publish(kUnreadRoute);
  }
  // Appends `route` unless it is already there or the slots are full. Calls must not overlap: the
  // constructor runs alone and RegisterRoute holds `registering`, which is why a relaxed load is
  // enough here.
  void Publish(std::string_view route) {
    const std::size_t n = published.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      if (slots[i].route == route) return;
    }
    if (n == kRouteSlots) return;
    slots[n].route = std::string(route);
    // Pairs with the acquire loads in Find and Read: a thread that sees the new count also sees
    // the finished route string. Raising the count before the string is written would let a reader
    // race with that write.
    published.store(n + 1, std::memory_order_release);
  }
  RouteSlot& Find(std::string_view route) {
    const std::size_t n = published.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (slots[i].route == route) return slots[i];
    }
    return slots[0];
  }

  std::array<RouteSlot, kRouteSlots> slots;
  // The number of slots in use. It only grows, and the names in the slots below it no longer
  // change.
  std::atomic<std::size_t> published{0};
  std::mutex registering;  // only RegisterRoute takes it
  Counter request_body_bytes{0};
  Counter response_body_bytes{0};
  std::array<Counter, kDatabaseOperations> database_errors{};
  std::array<Counter, kTokenRefusals> token_refusals{};
  std::array<Counter, kRateLimitScopes> rate_limited{};
  std::array<std::atomic<std::int64_t>, kRateLimitScopes> rate_limit_entries{};
  Counter accept_descriptor_shortages{0};
  const double start_time_seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
};

// Builds the registry on first use; concurrent first calls wait for that one construction.
Registry& Global() {
  // Never destroyed: a worker may still count while the process exits.
  static Registry* registry = new Registry();
  return *registry;
}

// The counter of the process's start is taken when the first library user runs, before main.
[[maybe_unused]] const Registry& kStarted = Global();

// Relaxed order is enough because a count publishes no other data; the add itself is still atomic,
// so no bump is lost.
void Add(Counter& counter, std::uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

std::uint64_t Load(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

std::string_view Name(DatabaseOperation operation) {
  switch (operation) {
    case DatabaseOperation::kGetValue:
      return "get_value";
    case DatabaseOperation::kSetValue:
      return "set_value";
    case DatabaseOperation::kPing:
      return "ping";
  }
  return "unknown";
}

std::string_view Name(TokenRefusal reason) {
  switch (reason) {
    case TokenRefusal::kMalformed:
      return "malformed";
    case TokenRefusal::kBadSignature:
      return "bad_signature";
    case TokenRefusal::kExpired:
      return "expired";
    case TokenRefusal::kNotYetValid:
      return "not_yet_valid";
    case TokenRefusal::kUnknownKey:
      return "unknown_key";
    case TokenRefusal::kBadIssuer:
      return "bad_issuer";
    case TokenRefusal::kBadAudience:
      return "bad_audience";
  }
  return "unknown";
}

std::string_view Name(RateLimitScope scope) {
  switch (scope) {
    case RateLimitScope::kAddress:
      return "address";
    case RateLimitScope::kUser:
      return "user";
  }
  return "unknown";
}

void RegisterRoute(std::string_view route) {
  Registry& r = Global();
  // Without the lock two registrations could both pick slot n and write the same string.
  const std::lock_guard lock(r.registering);
  r.Publish(route);
}

void CountRequest(std::string_view route, int status, std::uint64_t nanoseconds,
                  std::uint64_t request_body_bytes, std::uint64_t response_body_bytes) {
  Registry& r = Global();
  RouteSlot& slot = r.Find(route);
  // Keeps the index inside the array: a status of 0 is counted as 100, one of 700 as 599.
  const int clamped = status < kFirstStatus  ? kFirstStatus
                      : status > kLastStatus ? kLastStatus
                                             : status;
  Add(slot.statuses[static_cast<std::size_t>(clamped - kFirstStatus)], 1);
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  // Stops at the first bound that is not exceeded. 10 ms is 0.01 s, which equals the bound at
  // index 4, so it lands in bucket 4; 20 s passes all 14 bounds and lands in the last bucket, 14.
  std::size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  Add(slot.latency[bucket], 1);
  Add(slot.latency_nanoseconds, nanoseconds);
  Add(r.request_body_bytes, request_body_bytes);
  Add(r.response_body_bytes, response_body_bytes);
}

// The enumerator's value is the array index, so a new operation also needs kDatabaseOperations
// raised. The same holds for the refusal reasons and the limit scopes below.
void CountDatabaseError(DatabaseOperation operation) {
  Add(Global().database_errors[static_cast<std::size_t>(operation)], 1);
}

void CountTokenRefusal(TokenRefusal reason) {
  Add(Global().token_refusals[static_cast<std::size_t>(reason)], 1);
}

void CountRateLimited(RateLimitScope scope) {
  Add(Global().rate_limited[static_cast<std::size_t>(scope)], 1);
}

// A level rather than a running total, hence the signed delta: +3 followed by -1 leaves 2.
void AddRateLimitEntries(RateLimitScope scope, std::int64_t delta) {
  Global().rate_limit_entries[static_cast<std::size_t>(scope)].fetch_add(delta,
                                                                         std::memory_order_relaxed);
}

void CountAcceptDescriptorShortage() { Add(Global().accept_descriptor_shortages, 1); }

// Copies the counters one by one while others may be bumping them. A request counted during the
// copy can therefore show in a route's latency and still be absent from its statuses.
Snapshot Read() {
  Registry& r = Global();
  Snapshot out;
  // Loaded once, so a route registered during the copy is left out of this snapshot.
  const std::size_t n = r.published.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const RouteSlot& slot = r.slots[i];
    RouteSnapshot& route = out.routes.emplace_back();
    route.route = slot.route;
    for (std::size_t s = 0; s < slot.statuses.size(); ++s) {
      // Zero counts are skipped, which keeps a route from listing all 500 statuses; the rising
      // index gives the ascending order.
      if (const std::uint64_t count = Load(slot.statuses[s])) {
        route.statuses.emplace_back(static_cast<int>(s) + kFirstStatus, count);
      }
    }
    for (std::size_t b = 0; b < slot.latency.size(); ++b) route.latency[b] = Load(slot.latency[b]);
    route.latency_nanoseconds = Load(slot.latency_nanoseconds);
  }
  out.request_body_bytes = Load(r.request_body_bytes);
  out.response_body_bytes = Load(r.response_body_bytes);
  for (std::size_t i = 0; i < kDatabaseOperations; ++i) {
    out.database_errors[i] = Load(r.database_errors[i]);
  }
  for (std::size_t i = 0; i < kTokenRefusals; ++i)
    out.token_refusals[i] = Load(r.token_refusals[i]);
  for (std::size_t i = 0; i < kRateLimitScopes; ++i) {
    out.rate_limited[i] = Load(r.rate_limited[i]);
    out.rate_limit_entries[i] = r.rate_limit_entries[i].load(std::memory_order_relaxed);
  }
  out.accept_descriptor_shortages = Load(r.accept_descriptor_shortages);
  out.start_time_seconds = r.start_time_seconds;
  return out;
}

}  // namespace kvstore::metrics
