/*
 * Runs the data access object against a real MySQL server and checks both what callers see and
 * what the server stored or logged. The fixture opens a test database and a store on it; the tests
 * write and read through the store, and look at rows directly through the database object to
 * bypass it. Some tests also read the server's log to pin down the exact commands and their order.
 * Tests that need a server are skipped when none is configured.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "dao/dao.h"
#include "mysql/pool.h"
#include "test_server.h"

namespace kvstore {
namespace {

using testing::TestDatabase;

// Compared with the log character by character, so a change in the store's SQL text, even in its
// spacing, must be made here too.
constexpr char kSelect[] =
    "SELECT * FROM `kv_storage` WHERE (`uid` = ? AND `key` = ?) AND "
    "`kv_storage`.`deleted_at` IS NULL ORDER BY `kv_storage`.`id` LIMIT ?";
constexpr char kUpsert[] =
    "INSERT INTO `kv_storage` "
    "(`uid`,`key`,`value`,`platform`,`platform_id`,`created_at`,`updated_at`,`deleted_at`) "
    "VALUES (?,?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE `value`=VALUES(`value`)";

// Without a given `platform_id` it is derived from user and key, as in "pid-u1-k", so that records
// for different keys do not collide on the second unique key by accident.
model::KVStorage Record(std::string uid, std::string key, std::string value,
                        std::string platform_id = "") {
  model::KVStorage r;
  r.uid = std::move(uid);
  r.key = std::move(key);
  r.value = std::move(value);
  r.platform = "web";
  r.platform_id = platform_id.empty() ? "pid-" + r.uid + "-" + r.key : std::move(platform_id);
  return r;
}

// Gives each test a database and a store with up to four connections, all four of which may stay
// idle.
class DbTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns only from this function. SetUp does nothing after calling
  // it, and GoogleTest then leaves out the test body.
  void Open(const std::optional<testing::Server>& server) {
    if (!server) {
      GTEST_SKIP() << "KVSTORE_TEST_MYSQL_* not set";
    }
    db_.emplace(*server);
    auto dao = dao::New(db_->MakeConfig(4, 4));
    ASSERT_TRUE(dao) << dao.error().message();
    dao_ = std::move(*dao);
  }
  void SetUp() override { Open(testing::StrictServer()); }

  // A failed read gives "<error>", since the empty text already stands for an absent key.
  std::string Get(std::string_view uid, std::string_view key) {
    auto value = testing::Await(dao_->GetValue(uid, key));
    EXPECT_TRUE(value) << value.error().message();
    return value ? *value : "<error>";
  }
  void Set(model::KVStorage record) {
    auto status = testing::Await(dao_->SetValue(std::move(record)));
    EXPECT_TRUE(status) << status.error().message();
  }
  // Column positions used by the tests: 0 id, 1 uid, 2 key, 3 value, 4 created_at, 5 updated_at, 6
  // deleted_at. A NULL comes back as an empty optional.
  std::vector<mysql::Row> Rows() {
    return db_->Query(
        "SELECT `id`,`uid`,`key`,`value`,`created_at`,`updated_at`,`deleted_at` FROM "
        "`kv_storage` ORDER BY `id`");
  }
  // A read of a marker key. With a pool of one connection it travels on the connection of the
  // calls before it, and the server has logged all of their commands once it answers, also
  // COM_STMT_CLOSE, which has no reply of its own.
  void Barrier(int n) { Get("barrier-" + std::to_string(n), "k"); }
  // The log entries between barrier n and barrier n + 1, as "<command> <argument>".
  std::vector<std::string> Between(int n) {
    std::vector<std::string> all;
    for (const testing::LogEntry& entry : db_->Log()) {
      all.push_back(entry.command + " " + entry.argument);
    }
    // Looks for the Execute entry, because only there is the barrier's name filled in; the Prepare
    // entry still shows question marks.
    auto marker = [&](int m) {
      std::string text = "`uid` = 'barrier-" + std::to_string(m) + "'";
      return std::find_if(all.begin(), all.end(), [&](const std::string& line) {
        return line.starts_with("Execute ") && line.find(text) != std::string::npos;
      });
    };
    auto from = marker(n);
    auto to = marker(n + 1);
    // From after the barrier's own Close stmt to before the next barrier's Prepare.
    if (from == all.end() || to == all.end() || to - from < 3) {
      ADD_FAILURE() << "barriers " << n << " and " << n + 1 << " not found in order";
      return {};
    }
    // A barrier logs Prepare, Execute and Close. With Execute entries at 1 and 9, the range runs
    // from 3 up to but not including 8, the next Prepare: five commands. The distance check above
    // keeps the range from running backwards; a distance of exactly 3 gives an empty one.
    return {from + 2, to - 1};
  }

  // Declared before the store, so the store and its connections are destroyed first.
  std::optional<TestDatabase> db_;
  std::unique_ptr<dao::Dao> dao_;
};

TEST_F(DbTest, SetThenGetAndReplace) {
  // A key never stored reads as the empty text and is no error.
  EXPECT_EQ(Get("u1", "never"), "");
  Set(Record("u1", "k", "first"));
  EXPECT_EQ(Get("u1", "k"), "first");
  auto before = Rows();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before[0][4].has_value());
  // The first set writes the same time into created_at and updated_at.
  EXPECT_EQ(before[0][4], before[0][5]);
  EXPECT_FALSE(before[0][6].has_value());
  Set(Record("u1", "k", "second"));
  EXPECT_EQ(Get("u1", "k"), "second");
  auto after = Rows();
  ASSERT_EQ(after.size(), 1u);
  // Same row: id and both timestamps kept, only the value replaced.
  EXPECT_EQ(after[0][0], before[0][0]);
  EXPECT_EQ(after[0][4], before[0][4]);
  EXPECT_EQ(after[0][5], before[0][5]);
  // A clear stores the empty text, which reads like a key never stored.
  Set(Record("u1", "k", ""));
  EXPECT_EQ(Get("u1", "k"), "");
  EXPECT_EQ(Rows().at(0)[3], "");
}

// A clear is an ordinary upsert: it does not skip the insert when there is nothing to clear.
TEST_F(DbTest, ClearOfAbsentKeyInsertsEmptyRow) {
  Set(Record("u1", "k", ""));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3], "");
}

// The second set meets the deleted row through its unique key and replaces only the value. As the
// update leaves deleted_at alone, the row stays hidden from reads although it now holds "v2".
TEST_F(DbTest, SoftDeletedRowIsInvisibleAndStaysDeleted) {
  Set(Record("u1", "k", "v1"));
  db_->Exec("UPDATE `kv_storage` SET `deleted_at` = NOW(3)");
  EXPECT_EQ(Get("u1", "k"), "");
  Set(Record("u1", "k", "v2"));
  EXPECT_EQ(Get("u1", "k"), "");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3], "v2");
  EXPECT_TRUE(rows[0][6].has_value());
}

TEST_F(DbTest, RowWithAZeroDateIsReadable) {
  Set(Record("u1", "k", "v1"));
  // A strict mode with NO_ZERO_DATE would refuse the zero date. The setting holds for one session,
  // so the UPDATE has to run in the same one.
  db_->Exec("SET SESSION sql_mode = ''");
  db_->Exec("UPDATE `kv_storage` SET `created_at` = '0000-00-00 00:00:00'");
  EXPECT_EQ(Get("u1", "k"), "v1");
}

TEST_F(DbTest, KeysDifferingInCaseShareARow) {
  Set(Record("u1", "Key", "v1"));
  EXPECT_EQ(Get("u1", "KEY"), "v1");
  model::KVStorage upper = Record("u1", "KEY", "v2");
  // From the key "KEY" Record derives "pid-u1-KEY". Taking over "pid-u1-Key" leaves the key's case
  // and the value as the only differences between the two records.
  upper.platform_id = Record("u1", "Key", "").platform_id;
  Set(upper);
  EXPECT_EQ(Get("u1", "key"), "v2");
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(DbTest, OverLongFieldsAreRefusedAndLeaveNoTrace) {
  std::string long_text(256, 'x');
  struct {
    const char* field;
    model::KVStorage record;
  } cases[] = {
      {"value", Record("u1", "k", long_text)},
      {"uid", Record(long_text, "k", "v")},
      {"platform_id", Record("u1", "k", "v", long_text)},
  };
  // Each record has one field that is too long, so the column named in the error can only be that
  // one.
  for (auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto status = testing::Await(dao_->SetValue(c.record));
    ASSERT_FALSE(status);
    EXPECT_EQ(
        status.error().message(),
        std::string("Error 1406 (22001): Data too long for column '") + c.field + "' at row 1");
  }
  EXPECT_TRUE(Rows().empty());
  // An over-long uid is refused only when stored; a read with it just finds nothing.
  EXPECT_EQ(Get(long_text, "k"), "");
}

TEST_F(DbTest, StatementSequences) {
  // With a single connection the commands of all calls reach the log in one order, which the
  // barriers depend on. This store takes the place of the fixture's.
  auto single = dao::New(db_->MakeConfig(1, 1));
  ASSERT_TRUE(single) << single.error().message();
  dao_ = std::move(*single);
  Barrier(0);
  Set(Record("u1", "k", "v"));
  Barrier(1);
  EXPECT_EQ(Get("u1", "k"), "v");
  Barrier(2);
  // The value is too long, so this set fails after its transaction has begun.
  ASSERT_FALSE(testing::Await(dao_->SetValue(Record("u1", "k", std::string(300, 'x')))));
  Barrier(3);

  std::vector<std::string> set = Between(0);
  // The whole exchange of a set: begin, prepare, execute, close, commit. The statement is closed
  // before the commit.
  ASSERT_EQ(set.size(), 5u) << ::testing::PrintToString(set);
  EXPECT_EQ(set[0], "Query START TRANSACTION");
  EXPECT_EQ(set[1], std::string("Prepare ") + kUpsert);
  EXPECT_TRUE(set[2].starts_with("Execute INSERT INTO `kv_storage` ")) << set[2];
  // The log shows the bound values. The timestamps change from run to run, so only the text before
  // and after them is compared.
  EXPECT_NE(set[2].find("VALUES ('u1','k','v','web','pid-u1-k','"), std::string::npos) << set[2];
  EXPECT_TRUE(set[2].ends_with("',NULL) ON DUPLICATE KEY UPDATE `value`=VALUES(`value`)"))
      << set[2];
  EXPECT_EQ(set[3], "Close stmt ");
  EXPECT_EQ(set[4], "Query COMMIT");

  // A read runs without a transaction, and its LIMIT is bound to 1.
  EXPECT_EQ(Between(1), (std::vector<std::string>{
                            std::string("Prepare ") + kSelect,
                            "Execute SELECT * FROM `kv_storage` WHERE (`uid` = 'u1' AND `key` = "
                            "'k') AND `kv_storage`.`deleted_at` IS NULL ORDER BY "
                            "`kv_storage`.`id` LIMIT 1",
                            "Close stmt ",
                        }));

  std::vector<std::string> failed = Between(2);
  ASSERT_FALSE(failed.empty());
  // Only the end of the sequence is fixed: a failed set must roll back, or the connection would go
  // back to the pool with its transaction open.
  EXPECT_EQ(failed.back(), "Query ROLLBACK");
}

// The second unique key (platform, platform_id) must never let a set change another row.
TEST_F(DbTest, CollisionOnPlatformIdentityIsRefused) {
  Set(Record("u1", "k1", "v1", "same"));
  // The third case matters on its own: an upsert that finds the value already in place changes
  // nothing, so the collision cannot be recognised by a changed row.
  struct {
    const char* name;
    model::KVStorage record;
  } refused[] = {
      {"same user, second key", Record("u1", "k2", "v2", "same")},
      {"other user, same identity", Record("u2", "k1", "EVIL", "same")},
      {"other user, same identity, same value", Record("u2", "k1", "v1", "same")},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto status = testing::Await(dao_->SetValue(c.record));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "record collides with another row on (platform, platform_id)");
  }
  // Neither the owner, the key nor the value of the first row may have been touched.
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "u1");
  EXPECT_EQ(rows[0][2], "k1");
  EXPECT_EQ(rows[0][3], "v1");
  // A collision on (uid, key) is the ordinary update, also with an unchanged value.
  Set(Record("u1", "k1", "v3", "same"));
  // Repeats the same set: the server has nothing to change, yet the call must succeed, unlike the
  // refused collisions above.
  Set(Record("u1", "k1", "v3", "same"));
  EXPECT_EQ(Get("u1", "k1"), "v3");
}

// The eight users differ but share one (platform, platform_id) pair, so the unique key admits a
// single row. Which thread wins is open; the other seven must be told that they failed.
TEST_F(DbTest, ConcurrentCollidingSetsLeaveOneWinner) {
  constexpr int kThreads = 8;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      std::string uid = "u" + std::to_string(i);
      if (testing::Await(dao_->SetValue(Record(uid, "k", "value-of-" + uid, "shared")))) {
        ++succeeded;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(succeeded, 1);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // User and value must come from the same set. A row of "u3" holding "value-of-u5" would mean
  // that a loser had overwritten the winner's value.
  EXPECT_EQ(rows[0][3], "value-of-" + *rows[0][1]);
}

// With causal reads each new connection asks for wsrep_sync_wait right after SET NAMES. On a
// server that is no Galera node the variable does nothing, which New reports.
TEST_F(DbTest, CausalReadsAreAskedForOnEveryConnection) {
  auto config = db_->MakeConfig(1, 0);
  config->mysql.causal_reads = true;
  auto causal = dao::New(config);
  ASSERT_TRUE(causal) << causal.error().message();
  EXPECT_TRUE((*causal)->causal_reads_ignored());
  EXPECT_FALSE(dao_->causal_reads_ignored());
  // No idle connection is kept, so each call opens one of its own.
  ASSERT_TRUE(testing::Await((*causal)->SetValue(Record("u1", "k", "v"))));
  auto value = testing::Await((*causal)->GetValue("u1", "k"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "v");
  // Grouped by server thread, that is by connection, since the order of statements matters only
  // within one connection.
  std::map<std::uint64_t, std::vector<std::string>> by_thread;
  for (const testing::LogEntry& entry : db_->Log()) {
    if (entry.command == "Query") {
      by_thread[entry.thread].push_back(entry.argument);
    }
  }
  int asking = 0;
  for (const auto& [thread, queries] : by_thread) {
    auto at = std::find(queries.begin(), queries.end(), "SET SESSION wsrep_sync_wait = 1");
    if (at != queries.end()) {
      ++asking;
      // Position 1 is right behind SET NAMES, before any statement of the store can run.
      EXPECT_EQ(at - queries.begin(), 1) << ::testing::PrintToString(queries);
      EXPECT_EQ(queries[0], "SET NAMES utf8mb4");
    }
  }
  // The start-up connection, the set's and the get's; the fixture's store asks for nothing.
  EXPECT_EQ(asking, 3);
  // The three asking connections and one that does not ask. Connections without a Query entry are
  // not counted.
  EXPECT_EQ(by_thread.size(), 4u);
}

TEST(DbServerTest, UnreachableServerGivesConnectionError) {
  // The pool is built directly, without dao::New, so the connection error surfaces in the calls
  // themselves. No test server is needed, hence no fixture.
  auto pool =
      std::make_unique<mysql::Pool>(mysql::PoolOptions{{"127.0.0.1", 1, "kvstore", "x", ""}});
  dao::Dao dao(std::move(pool));
  auto value = testing::Await(dao.GetValue("u", "k"));
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().message().starts_with("Can't connect to server on '127.0.0.1'"));
  auto status = testing::Await(dao.SetValue(Record("u", "k", "v")));
  ASSERT_FALSE(status);
  // Reads and writes pass the connection error on with the same text.
  EXPECT_EQ(status.error().message(), value.error().message());
}

// Runs on the server without strict mode; its tests are skipped on their own when only the strict
// one is configured.
class LaxDbTest : public DbTest {
 protected:
  void SetUp() override { Open(testing::LaxServer()); }
};

// Without strict SQL mode the server would store a shortened value and merely warn.
TEST_F(LaxDbTest, TruncatingServerNeverStoresAShortenedValue) {
  Set(Record("u1", "k", "old"));
  // The server accepts this value with a warning, which the store has to turn into a failure.
  auto status = testing::Await(dao_->SetValue(Record("u1", "k", std::string(300, 'x'))));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Warning 1265: Data truncated for column 'value' at row 1");
  // The old value survives, so the shortened one was undone and not merely reported.
  EXPECT_EQ(Get("u1", "k"), "old");
  // The same for an insert: user "u2" had no row before and must have none afterwards, which
  // leaves the count at 1.
  ASSERT_FALSE(testing::Await(dao_->SetValue(Record("u2", "k", std::string(300, 'x')))));
  EXPECT_EQ(Rows().size(), 1u);
}

}  // namespace
}  // namespace kvstore
