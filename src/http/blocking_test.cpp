#include "http/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kvstore::http {
namespace {

constexpr unsigned kWorkers = 3;
constexpr int kCalls = 40;

// A result that can be neither copied nor made empty.
struct Token {
  explicit Token(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

struct Tally {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<int> results = std::vector<int>(kCalls, -1);
  int rethrown = 0;
  int away = 0;
};

boost::asio::awaitable<void> Call(BlockingWorkers& workers, int i, Tally& tally) {
  const std::thread::id home = std::this_thread::get_id();
  try {
    Token token = co_await Blocking(workers, [i, &tally] {
      int now = ++tally.running;
      for (int seen = tally.peak.load(); now > seen && !tally.peak.compare_exchange_weak(seen, now);) {
      }
      // Long enough for the other calls to pile up behind the busy workers.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --tally.running;
      if (i % 5 == 0) throw std::runtime_error("db down");
      return Token(i);
    });
    tally.results[static_cast<std::size_t>(i)] = *token.value;
  } catch (const std::runtime_error&) {
    ++tally.rethrown;
  }
  if (std::this_thread::get_id() != home) ++tally.away;
}

// More calls than workers: the surplus waits in the queue and none is lost or run twice; each
// caller gets its own result or exception back on its own thread.
TEST(BlockingTest, QueuedCallsAllCompleteOnTheirCallersThread) {
  BlockingWorkers workers(kWorkers);
  boost::asio::io_context loop(1);
  Tally tally;
  for (int i = 0; i < kCalls; ++i) {
    boost::asio::co_spawn(loop, Call(workers, i, tally), boost::asio::detached);
  }
  loop.run();
  EXPECT_EQ(tally.rethrown, kCalls / 5);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(tally.results[static_cast<std::size_t>(i)], i % 5 == 0 ? -1 : i) << i;
  }
  EXPECT_EQ(tally.away, 0);
  EXPECT_LE(tally.peak.load(), static_cast<int>(kWorkers));
  EXPECT_GT(tally.peak.load(), 1);
}

// Jobs still queued when the stop begins run before it returns, and their completions reach the
// event loop, which outlives the workers.
TEST(BlockingTest, StopRunsEveryQueuedJobFirst) {
  boost::asio::io_context loop(1);
  Tally tally;
  {
    BlockingWorkers workers(1);
    for (int i = 0; i < kCalls; ++i) {
      boost::asio::co_spawn(loop, Call(workers, i, tally), boost::asio::detached);
    }
    // Starts every call: each submits its job and suspends.
    loop.poll();
    workers.Stop();
    EXPECT_EQ(workers.Pending(), 0u);
  }
  loop.run();
  EXPECT_EQ(tally.rethrown, kCalls / 5);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(tally.results[static_cast<std::size_t>(i)], i % 5 == 0 ? -1 : i) << i;
  }
}

}  // namespace
}  // namespace kvstore::http
