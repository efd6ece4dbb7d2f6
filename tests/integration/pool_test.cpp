#include "mysql/pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

namespace kvstore::mysql {
namespace {

using testing::TestDatabase;

class PoolTest : public testing::StrictDatabaseTest {
 protected:
  std::unique_ptr<Pool> MakePool(
      std::int64_t max_open, std::int64_t max_idle,
      std::chrono::steady_clock::duration idle_time = std::chrono::hours(1)) {
    auto pool = std::make_unique<Pool>(PoolOptions{db_->Connect(), idle_time});
    pool->SetLimits(max_open, max_idle);
    return pool;
  }

};

TEST_F(PoolTest, ConnectionSettings) {
  auto pool = MakePool(1, 1);
  auto conn = pool->Acquire();
  ASSERT_TRUE(conn) << conn.error().message();
  MY_CHARSET_INFO charset;
  mysql_get_character_set_info((*conn)->handle(), &charset);
  EXPECT_EQ(charset.number, 45u) << "handshake collation utf8mb4_general_ci";
  int keepalive = 0;
  socklen_t size = sizeof keepalive;
  ASSERT_EQ(
      getsockopt(mysql_get_socket((*conn)->handle()), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size),
      0);
  EXPECT_NE(keepalive, 0);
  auto session = (*conn)->Query(
      "SELECT @@character_set_client, @@character_set_connection, @@character_set_results, "
      "@@collation_connection, @@session.max_allowed_packet >= 4194304");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->rows.at(0), (Row{"utf8mb4", "utf8mb4", "utf8mb4", "utf8mb4_general_ci", "1"}));
  auto tls = (*conn)->Query("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->rows.at(0).at(1), "");
  // One statement per query: a second statement in the text is a syntax error.
  EXPECT_FALSE((*conn)->Exec("SELECT 1; SELECT 2"));
  // The server may not read files of the service's machine through LOAD DATA LOCAL.
  ASSERT_TRUE((*conn)->Exec("CREATE TABLE `files` (`line` TEXT)"));
  EXPECT_FALSE((*conn)->Exec("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE `files`"));
  auto loaded = (*conn)->Query("SELECT COUNT(*) FROM `files`");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rows.at(0).at(0), "0");
}

TEST_F(PoolTest, IdleLimits) {
  struct {
    std::int64_t max_open, max_idle;
    int taken;
    std::int64_t idle_after;
  } cases[] = {
      {0, 0, 3, 0},     // no idle connection kept
      {0, 2, 5, 2},     // unlimited open, two kept
      {3, 50, 3, 3},    // idle never above the open limit
      {0, 50, 20, 20},  // no open limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_open << "/" << c.max_idle);
    auto pool = MakePool(c.max_open, c.max_idle);
    std::vector<Lease> leases;
    for (int i = 0; i < c.taken; ++i) {
      auto lease = pool->Acquire();
      ASSERT_TRUE(lease) << lease.error().message();
      leases.push_back(std::move(*lease));
    }
    EXPECT_EQ(pool->GetStats().open, c.taken);
    leases.clear();
    EXPECT_EQ(pool->GetStats().idle, c.idle_after);
    EXPECT_EQ(pool->GetStats().open, c.idle_after);
  }
}

TEST_F(PoolTest, WaitsAtOpenLimitForAReleasedConnection) {
  auto pool = MakePool(2, 2);
  auto first = pool->Acquire();
  auto second = pool->Acquire();
  ASSERT_TRUE(first && second);
  std::uint64_t first_id = (*first)->thread_id();
  std::atomic<bool> got{false};
  std::uint64_t third_id = 0;
  std::thread waiter([&] {
    auto third = pool->Acquire();
    ASSERT_TRUE(third);
    third_id = (*third)->thread_id();
    got = true;
  });
  // Gives a waiter that wrongly went ahead the chance to show it; passing does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);
  EXPECT_EQ(pool->GetStats().open, 2);
  { Lease done = std::move(*first); }
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(third_id, first_id);
  EXPECT_EQ(pool->GetStats().open, 2);
}

TEST_F(PoolTest, KilledIdleConnectionIsReplaced) {
  auto pool = MakePool(1, 1);
  std::uint64_t killed = 0;
  {
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn);
    killed = (*conn)->thread_id();
  }
  db_->Exec("KILL " + std::to_string(killed));
  // The server closes the socket once the kill is done; wait until the log says so.
  for (int i = 0;
       i < 100 && !db_->Query("SELECT 1 FROM information_schema.processlist WHERE id = " +
                              std::to_string(killed))
                       .empty();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::testing::internal::CaptureStderr();
  auto conn = pool->Acquire();
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_NE((*conn)->thread_id(), killed);
  EXPECT_TRUE((*conn)->Exec("SELECT 1"));
  EXPECT_TRUE(diagnostics.starts_with("[mysql] ")) << diagnostics;
  EXPECT_NE(diagnostics.find(" pool.cpp:"), std::string::npos) << diagnostics;
}

TEST_F(PoolTest, ConnectionKilledInUseIsDiscarded) {
  auto pool = MakePool(1, 1);
  {
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn);
    db_->Exec("KILL " + std::to_string((*conn)->thread_id()));
    Status status = (*conn)->Exec("SELECT 1");
    ASSERT_FALSE(status);
    EXPECT_TRUE((*conn)->broken()) << status.error().message();
    ::testing::internal::CaptureStderr();
    { Lease done = std::move(*conn); }
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(diagnostics.starts_with("[mysql] ")) << diagnostics;
  }
  EXPECT_EQ(pool->GetStats().open, 0);
  auto again = pool->Acquire();
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Exec("SELECT 1"));
}

// Standard error replaced by a full pipe: a diagnostic line blocks its writer until Drain.
class StalledStderr {
 public:
  StalledStderr() {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    read_end_ = fds[0];
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string filler(4096, '.');
    while (write(fds[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
  }
  ~StalledStderr() { Restore(); }

  // Reads until the line holding `wanted` has come through whole, then gives standard error
  // back.
  std::string Drain(std::string_view wanted) {
    std::string seen;
    char buffer[4096];
    for (;;) {
      std::size_t at = seen.find(wanted);
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        break;
      }
      ssize_t n = read(read_end_, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    Restore();
    std::size_t text = seen.find_first_not_of('.');
    return text == std::string::npos ? "" : seen.substr(text);
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
      close(read_end_);
    }
  }
  int read_end_ = -1;
  int saved_ = -1;
};

// A connection given back is closed before its slot is handed on: at the open limit the server
// never holds more than the limit, even while the releasing thread is held up afterwards (here
// by its diagnostic line on a stalled standard error).
TEST_F(PoolTest, ReleasedConnectionIsClosedBeforeAWaiterOpensAnother) {
  auto pool = MakePool(1, 0);
  auto held = pool->Acquire();
  ASSERT_TRUE(held) << held.error().message();
  std::uint64_t held_id = (*held)->thread_id();
  (*held)->MarkBroken("left in an unknown state");
  StalledStderr stalled;
  std::thread releaser([&] { Lease done = std::move(*held); });
  std::uint64_t next_id = 0;
  std::vector<Row> open;
  if (auto next = pool->Acquire(); next) {
    next_id = (*next)->thread_id();
    // The server ends a session once it reads the client's quit; wait for that, bounded.
    std::string still_there =
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(held_id);
    for (int i = 0; i < 500 && db_->Query(still_there).at(0).at(0) != "0"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    open = db_->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db_->name() +
                      "'");
  } else {
    ADD_FAILURE() << next.error().message();
  }
  // Drained whatever happened above, so that the releaser can finish.
  std::string diagnostics = stalled.Drain("discarding broken connection");
  releaser.join();
  EXPECT_EQ(open, (std::vector<Row>{{std::to_string(next_id)}}))
      << "the released connection was still open";
  EXPECT_TRUE(diagnostics.starts_with("[mysql] ")) << diagnostics;
  EXPECT_NE(diagnostics.find("discarding broken connection: left in an unknown state"),
            std::string::npos)
      << diagnostics;
  EXPECT_NE(next_id, held_id);
}

TEST_F(PoolTest, IdleConnectionsCloseAfterIdleTime) {
  auto pool = MakePool(0, 5, std::chrono::milliseconds(20));
  {
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn);
  }
  for (int i = 0; i < 500 && pool->GetStats().open > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pool->GetStats().open, 0);
  EXPECT_EQ(pool->GetStats().idle, 0);
}

TEST(PoolServerTest, UnreachableServerGivesConnectionErrorAndFreesTheSlot) {
  Pool pool(PoolOptions{{"127.0.0.1", 1, "kvstore", "x", ""}});
  pool.SetLimits(1, 1);
  for (int i = 0; i < 2; ++i) {
    auto conn = pool.Acquire();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().message().starts_with("Can't connect to server on '127.0.0.1'"))
        << conn.error().message();
  }
  EXPECT_EQ(pool.GetStats().open, 0);
}

}  // namespace
}  // namespace kvstore::mysql
