// The pool and connections as the service uses them: coroutines on several event loops, each
// waiting for the database on its own loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mysql/pool.h"
#include "test_server.h"

namespace kvstore::mysql {
namespace {

namespace asio = boost::asio;
using testing::TestDatabase;

// Event loops on threads of their own, each running until every coroutine spawned on it is done.
class Loops {
 public:
  explicit Loops(int count) {
    for (int i = 0; i < count; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context& operator[](std::size_t i) { return *loops_[i]; }

  // Spawns `body` on loop `i`; a failure escaping it fails the test.
  template <class F>
  void Spawn(std::size_t i, F body) {
    asio::co_spawn(*loops_[i], std::move(body), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a coroutine threw";
    });
  }

  void RunAll() {
    std::vector<std::thread> threads;
    for (auto& loop : loops_) threads.emplace_back([&loop] { loop->run(); });
    for (std::thread& t : threads) t.join();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
};

class AsyncPoolTest : public testing::StrictDatabaseTest {
 protected:
  std::unique_ptr<Pool> MakePool(std::int64_t max_open, std::int64_t max_idle) {
    auto pool = std::make_unique<Pool>(PoolOptions{db_->Connect()});
    pool->SetLimits(max_open, max_idle);
    return pool;
  }

  // Polls the server until `sql` (a count) reads non-zero: a state barrier, not a time.
  void AwaitServer(const std::string& sql) {
    for (int i = 0; i < 1000 && db_->Query(sql).at(0).at(0) == "0"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

};

// A statement that waits on the server must not hold up its loop: a second coroutine on the same
// loop runs meanwhile and releases the lock the first one waits for. Were the loop blocked, the
// first statement would give up after its time-out and read 0.
TEST_F(AsyncPoolTest, WaitingStatementLeavesItsLoopFree) {
  auto pool = MakePool(2, 2);
  auto holder = pool->Acquire();
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE((*holder)->Exec("DO GET_LOCK('gate', 0)"));
  Loops loops(1);
  std::string waited;
  bool released = false;
  loops.Spawn(0, [&]() -> asio::awaitable<void> {
    Result<Lease> lease = co_await pool->AsyncAcquire();
    EXPECT_TRUE(lease) << lease.error().message();
    if (!lease) co_return;
    Result<Rows> got = co_await (*lease)->AsyncQuery("SELECT GET_LOCK('gate', 60)");
    EXPECT_TRUE(got) << got.error().message();
    if (got) waited = got->rows.at(0).at(0).value_or("NULL");
  });
  loops.Spawn(0, [&]() -> asio::awaitable<void> {
    // Yields between the checks, so that the first coroutine's exchange goes on.
    while (db_->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                      "'SELECT GET_LOCK(_gate_, 60)'")
               .at(0)
               .at(0) == "0") {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    Status freed = co_await (*holder)->AsyncExec("DO RELEASE_LOCK('gate')");
    EXPECT_TRUE(freed) << freed.error().message();
    (*holder)->Unbind();
    released = true;
  });
  loops.RunAll();
  EXPECT_TRUE(released);
  EXPECT_EQ(waited, "1");
}

// Many coroutines on several loops share a small pool: every call succeeds, no more than the
// limit is ever open or leased, and each coroutine resumes on its own loop's thread.
TEST_F(AsyncPoolTest, CoroutinesOnSeveralLoopsShareTheOpenLimit) {
  constexpr std::int64_t kLimit = 3;
  auto pool = MakePool(kLimit, kLimit);
  Loops loops(4);
  std::atomic<int> leased{0};
  std::atomic<int> most_leased{0};
  std::atomic<std::int64_t> most_open{0};
  std::atomic<int> done{0};
  std::atomic<int> moved{0};
  for (std::size_t l = 0; l < 4; ++l) {
    for (int c = 0; c < 8; ++c) {
      loops.Spawn(l, [&, c]() -> asio::awaitable<void> {
        const std::thread::id home = std::this_thread::get_id();
        for (int round = 0; round < 5; ++round) {
          Result<Lease> lease = co_await pool->AsyncAcquire();
          EXPECT_TRUE(lease) << lease.error().message();
          if (!lease) co_return;
          const int now = ++leased;
          int seen = most_leased.load();
          while (now > seen && !most_leased.compare_exchange_weak(seen, now)) {
          }
          std::int64_t open = pool->GetStats().open;
          std::int64_t open_seen = most_open.load();
          while (open > open_seen && !most_open.compare_exchange_weak(open_seen, open)) {
          }
          Result<Rows> got =
              co_await (*lease)->AsyncQuery("SELECT " + std::to_string(c * 10 + round));
          EXPECT_TRUE(got) << got.error().message();
          if (got) {
            EXPECT_EQ(got->rows.at(0).at(0), std::to_string(c * 10 + round));
          }
          --leased;
          if (std::this_thread::get_id() != home) ++moved;
        }
        ++done;
      });
    }
  }
  loops.RunAll();
  EXPECT_EQ(done, 32);
  EXPECT_EQ(moved, 0);
  EXPECT_LE(most_leased, kLimit);
  EXPECT_LE(most_open, kLimit);
  EXPECT_EQ(pool->GetStats().waiting, 0);
  EXPECT_EQ(pool->GetStats().idle, pool->GetStats().open);
}

// At the limit a coroutine waits without a time limit and gets the connection given back, on its
// own loop.
TEST_F(AsyncPoolTest, WaiterAtTheLimitGetsTheReleasedConnection) {
  auto pool = MakePool(1, 1);
  Loops loops(2);
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  std::thread::id second_home;
  std::thread::id second_resumed;
  std::atomic<bool> holding{false};
  std::atomic<bool> let_go{false};
  loops.Spawn(0, [&]() -> asio::awaitable<void> {
    Result<Lease> lease = co_await pool->AsyncAcquire();
    EXPECT_TRUE(lease);
    if (!lease) co_return;
    first_id = (*lease)->thread_id();
    EXPECT_TRUE(co_await (*lease)->AsyncExec("SELECT 1"));
    holding = true;
    // Gives the lease back only once the other coroutine waits for it.
    while (!let_go) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  });
  loops.Spawn(1, [&]() -> asio::awaitable<void> {
    while (!holding) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    second_home = std::this_thread::get_id();
    Result<Lease> lease = co_await pool->AsyncAcquire();
    second_resumed = std::this_thread::get_id();
    EXPECT_TRUE(lease);
    if (!lease) co_return;
    second_id = (*lease)->thread_id();
    EXPECT_TRUE(co_await (*lease)->AsyncExec("SELECT 2"));
  });
  std::thread watcher([&] {
    while (pool->GetStats().waiting == 0) std::this_thread::yield();
    EXPECT_EQ(pool->GetStats().open, 1);
    let_go = true;
  });
  loops.RunAll();
  watcher.join();
  EXPECT_EQ(second_id, first_id);
  EXPECT_EQ(second_resumed, second_home);
  EXPECT_EQ(pool->GetStats().open, 1);
}

// A connection whose server session is killed in the middle of a statement fails that statement
// with the client's error, is discarded with its diagnostic line, and the next call gets a new one.
TEST_F(AsyncPoolTest, ConnectionKilledMidStatementIsDiscarded) {
  auto pool = MakePool(1, 1);
  Loops loops(1);
  std::uint64_t killed = 0;
  std::uint64_t replaced = 0;
  std::string failure;
  std::string diagnostics;
  loops.Spawn(0, [&]() -> asio::awaitable<void> {
    {
      Result<Lease> lease = co_await pool->AsyncAcquire();
      EXPECT_TRUE(lease);
      if (!lease) co_return;
      killed = (*lease)->thread_id();
      std::thread killer([&] {
        AwaitServer("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                    std::to_string(killed) + " AND INFO LIKE 'SELECT SLEEP%'");
        db_->Exec("KILL " + std::to_string(killed));
      });
      Result<Rows> slept = co_await (*lease)->AsyncQuery("SELECT SLEEP(60)");
      killer.join();
      EXPECT_FALSE(slept);
      if (!slept) failure = slept.error().message();
      EXPECT_TRUE((*lease)->broken()) << failure;
      ::testing::internal::CaptureStderr();
    }
    diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool->GetStats().open, 0);
    Result<Lease> again = co_await pool->AsyncAcquire();
    EXPECT_TRUE(again);
    if (!again) co_return;
    replaced = (*again)->thread_id();
    EXPECT_TRUE(co_await (*again)->AsyncExec("SELECT 1"));
  });
  loops.RunAll();
  EXPECT_NE(replaced, killed);
  EXPECT_TRUE(diagnostics.starts_with("[mysql] ")) << diagnostics;
  EXPECT_NE(diagnostics.find("discarding broken connection: "), std::string::npos) << diagnostics;
}

// The stop's interruption ends a statement the server is still running (the connection is then
// discarded), fails a caller waiting at the open limit, and fails every later call at once.
TEST_F(AsyncPoolTest, InterruptEndsCallsInFlightAndRefusesLaterOnes) {
  auto pool = MakePool(1, 1);
  Loops loops(2);
  std::atomic<std::uint64_t> sleeper{0};
  Result<Rows> slept = Rows{};
  std::string waiter_failure;
  std::string later_failure;
  loops.Spawn(0, [&]() -> asio::awaitable<void> {
    Result<Lease> lease = co_await pool->AsyncAcquire();
    EXPECT_TRUE(lease);
    if (!lease) co_return;
    sleeper = (*lease)->thread_id();
    slept = co_await (*lease)->AsyncQuery("SELECT SLEEP(60)");
    EXPECT_TRUE((*lease)->broken());
  });
  loops.Spawn(1, [&]() -> asio::awaitable<void> {
    while (sleeper == 0) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    Result<Lease> waited = co_await pool->AsyncAcquire();
    EXPECT_FALSE(waited);
    if (!waited) waiter_failure = waited.error().message();
    Result<Lease> later = co_await pool->AsyncAcquire();
    EXPECT_FALSE(later);
    if (!later) later_failure = later.error().message();
  });
  std::thread stopper([&] {
    while (pool->GetStats().waiting == 0) std::this_thread::yield();
    AwaitServer("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                std::to_string(sleeper) + " AND INFO LIKE 'SELECT SLEEP%'");
    ::testing::internal::CaptureStderr();
    pool->Interrupt();
  });
  loops.RunAll();
  stopper.join();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message(), "Lost connection to server during query");
  EXPECT_NE(diagnostics.find("discarding broken connection: Lost connection"), std::string::npos)
      << diagnostics;
  EXPECT_EQ(waiter_failure, "database call interrupted: the service is stopping");
  EXPECT_EQ(later_failure, waiter_failure);
  EXPECT_EQ(pool->GetStats().open, 0);
}

// A connection given back stays registered with its loop: a caller on that loop gets it again
// rather than the one another loop gave back after it. It also outlives the loop: the loop's end
// withdraws the registration, and the next loop's statements run on it as before.
TEST_F(AsyncPoolTest, IdleConnectionReturnsToItsLoopAndOutlivesIt) {
  auto pool = MakePool(2, 2);
  std::optional<Lease> held[2];
  std::uint64_t ids[2] = {0, 0};
  const auto take = [&](std::size_t i) -> asio::awaitable<void> {
    Result<Lease> lease = co_await pool->AsyncAcquire();
    EXPECT_TRUE(lease) << lease.error().message();
    if (!lease) co_return;
    EXPECT_TRUE(co_await (*lease)->AsyncExec("SELECT 1"));
    ids[i] = (*lease)->thread_id();
    held[i].emplace(std::move(*lease));
  };
  const auto run_on = [](asio::io_context& loop, asio::awaitable<void> body) {
    asio::co_spawn(loop, std::move(body), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a coroutine threw";
    });
    loop.restart();
    loop.run();
  };
  auto first = std::make_unique<asio::io_context>(1);
  auto second = std::make_unique<asio::io_context>(1);
  run_on(*first, take(0));
  run_on(*second, take(1));
  const std::uint64_t first_id = ids[0];
  const std::uint64_t second_id = ids[1];
  ASSERT_NE(first_id, second_id);
  // The second loop's connection is now the most recently given back.
  held[0].reset();
  held[1].reset();
  run_on(*first, take(0));
  EXPECT_EQ(ids[0], first_id);
  held[0].reset();

  first.reset();
  second.reset();
  asio::io_context third(1);
  run_on(third, [&]() -> asio::awaitable<void> {
    co_await take(0);
    co_await take(1);
  }());
  EXPECT_EQ(std::min(ids[0], ids[1]), std::min(first_id, second_id));
  EXPECT_EQ(std::max(ids[0], ids[1]), std::max(first_id, second_id));
  held[0].reset();
  held[1].reset();
  EXPECT_EQ(pool->GetStats().open, 2);
  EXPECT_EQ(pool->GetStats().idle, 2);
}

}  // namespace
}  // namespace kvstore::mysql
