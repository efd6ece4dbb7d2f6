// What one request pays a limit that is on: nanoseconds per RateLimiter::Admit, for one hot key,
// for keys that stay in the table, for more keys than the table holds (every request an
// insertion and an eviction), and for the same with 8 threads at once. Prints one line a case;
// times are wall time over the loop, so run it on a quiet core (taskset) for steady figures.
// With a case number (0-4) as its argument it runs that case alone, e.g. under
// `valgrind --tool=callgrind --toggle-collect='*RateLimiter::Admit*'` for instructions per admit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "middleware/rate_limiter.h"

namespace {

using kvstore::middleware::RateLimiter;

constexpr int kAdmits = 2'000'000;

std::vector<std::string> Addresses(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    keys.push_back("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                   "." + std::to_string(i & 255));
  }
  return keys;
}

// Nanoseconds per admit over `threads` threads, each taking `kAdmits` turns over `keys`.
double Measure(const std::vector<std::string>& keys, int threads) {
  // A rate at which no bucket refills between two turns of its key, as with real clients, so
  // that entries stay until the table is full; the figure is the table's work, the same for an
  // admit and a refusal.
  RateLimiter limiter(10, 1'000'000, kvstore::metrics::RateLimitScope::kAddress);
  std::atomic<std::int64_t> sink{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::int64_t refused = 0;
      const std::size_t offset = static_cast<std::size_t>(t) * 7919;
      for (int i = 0; i < kAdmits; ++i) {
        refused += limiter.Admit(keys[(offset + static_cast<std::size_t>(i)) % keys.size()]);
      }
      sink += refused;
    });
  }
  for (std::thread& worker : workers) worker.join();
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / kAdmits;
}

}  // namespace

int main(int argc, char** argv) {
  const int only = argc > 1 ? std::atoi(argv[1]) : -1;
  const struct {
    const char* name;
    int keys;
    int threads;
  } cases[] = {
      {"one key, 1 thread", 1, 1},
      {"10,000 keys, 1 thread", 10'000, 1},
      {"100,000 keys (beyond the table), 1 thread", 100'000, 1},
      {"one key, 8 threads", 1, 8},
      {"10,000 keys, 8 threads", 10'000, 8},
  };
  std::printf("%-44s %14s\n", "case", "ns_per_admit");
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    if (only >= 0 && i != only) continue;
    const auto& c = cases[i];
    std::printf("%-44s %14.1f\n", c.name, Measure(Addresses(c.keys), c.threads));
  }
  std::printf("(8 threads: wall time over the loop divided by one thread's admits)\n");
  return 0;
}
