/*
 * Starts dao::New against a live test database and judges each start by the statements recorded
 * there and by the table it leaves. The record in db_ keeps growing, so a test that starts more
 * than once notes its length, starts again, cuts off the older part and passes the rest through
 * Ddl to see what that start changed. The first test pins the full statement sequence, the later
 * ones mainly the schema changes, the stored data and the error text. The last test needs no
 * database, as its connection fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "dao/dao.h"
#include "test_server.h"

namespace kvstore {
namespace {

using testing::TestDatabase;

// Matches upper-case text from its first character, so a schema statement in lower case or with a
// leading space would not count as one.
bool IsDdl(const std::string& sql) {
  return sql.starts_with("ALTER") || sql.starts_with("DROP") || sql.starts_with("CREATE");
}

// Keeps the order of the record, so comparing the result with a list checks the order of the
// changes as well as their text.
std::vector<std::string> Ddl(const std::vector<std::string>& statements) {
  std::vector<std::string> out;
  std::copy_if(statements.begin(), statements.end(), std::back_inserter(out), IsDdl);
  return out;
}

class MigrationTest : public testing::StrictDatabaseTest {
 protected:
  // The dao lives only until this returns; what later calls build on is the schema left in the
  // database. A failed ASSERT leaves this helper but not the calling test, which runs on with the
  // failure recorded.
  void Open(const dao::Options& options = {}) {
    auto dao = dao::New(db_->MakeConfig(), options);
    ASSERT_TRUE(dao) << dao.error().message();
  }

};

TEST_F(MigrationTest, EmptyDatabaseGetsOneCreateTable) {
  Open();
  // Compared with the whole record, queries included, so an added, missing or reordered lookup
  // fails the test just as a changed table definition does.
  const std::vector<std::string> expected = {
      "SET NAMES utf8mb4",
      "SELECT VERSION()",
      "SELECT DATABASE()",
      "SELECT SCHEMA_NAME from Information_schema.SCHEMATA where SCHEMA_NAME LIKE ? ORDER BY "
      "SCHEMA_NAME=? DESC,SCHEMA_NAME limit 1",
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ? "
      "AND table_type = ?",
      "CREATE TABLE `kv_storage` (`id` bigint AUTO_INCREMENT,`uid` varchar(255) NOT NULL "
      "COMMENT '用户id',`key` varchar(255) NOT NULL COMMENT '键',`value` varchar(255) NOT NULL "
      "COMMENT '值',`platform` varchar(255) NOT NULL COMMENT '平台',`platform_id` varchar(255) "
      "NOT NULL COMMENT '平台id',`created_at` datetime(3) NULL,`updated_at` datetime(3) NULL,"
      "`deleted_at` datetime(3) NULL,PRIMARY KEY (`id`),UNIQUE INDEX `uidx_uid_key` "
      "(`uid`,`key`),UNIQUE INDEX `platform_id` (`platform`,`platform_id`),INDEX "
      "`idx_kv_storage_deleted_at` (`deleted_at`))",
  };
  EXPECT_EQ(db_->Statements(), expected);
  // Parameters travel as values of prepared statements, never in the statement text.
  bool executed_schema_lookup = false;
  for (const auto& entry : db_->Log()) {
    // The Execute entry shows the bound value where the prepared text has a question mark: for a
    // database named abc the lookup reads LIKE 'abc%'.
    if (entry.command == "Execute" &&
        entry.argument.find("LIKE '" + db_->name() + "%'") != std::string::npos) {
      executed_schema_lookup = true;
    }
  }
  EXPECT_TRUE(executed_schema_lookup);
}

TEST_F(MigrationTest, UnchangedTableGetsOnlyQueries) {
  Open();
  // Marks where the first start ends. If it recorded 6 statements, the erase below drops entries 0
  // to 5 and leaves those of the second start.
  std::size_t before = db_->Statements().size();
  Open();
  std::vector<std::string> second = db_->Statements();
  second.erase(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_TRUE(Ddl(second).empty()) << ::testing::PrintToString(Ddl(second));
  // Columns are read once: schema pair, the sample row and the column query.
  EXPECT_NE(std::find(second.begin(), second.end(), "SELECT * FROM `kv_storage` LIMIT ?"),
            second.end());
  // An exact count, so a migration step that looks up the current database once more or once less
  // shows here even if it changes nothing.
  EXPECT_EQ(std::count(second.begin(), second.end(), "SELECT DATABASE()"), 5);
}

// An operator's change to the table and the statements the next start sends to undo it; after
// that a further start finds nothing to do.
TEST_F(MigrationTest, RepairsOperatorChanges) {
  struct {
    const char* name;
    std::vector<std::string> change;
    // Must match whole and in order. Dropping `deleted_at` also removes the index whose only
    // column it was, so that case expects two statements, and the column has to be back before the
    // index can be created on it.
    std::vector<std::string> repair;
  } cases[] = {
      {"value widened",
       {"ALTER TABLE `kv_storage` MODIFY `value` varchar(1024) NOT NULL COMMENT '值'"},
       {"ALTER TABLE `kv_storage` MODIFY COLUMN `value` varchar(255) NOT NULL COMMENT '值'"}},
      {"deleted_at dropped",
       {"ALTER TABLE `kv_storage` DROP COLUMN `deleted_at`"},
       {"ALTER TABLE `kv_storage` ADD `deleted_at` datetime(3) NULL",
        "CREATE INDEX `idx_kv_storage_deleted_at` ON `kv_storage`(`deleted_at`)"}},
      {"comment changed",
       {"ALTER TABLE `kv_storage` MODIFY `uid` varchar(255) NOT NULL COMMENT 'user'"},
       {"ALTER TABLE `kv_storage` MODIFY COLUMN `uid` varchar(255) NOT NULL COMMENT '用户id'"}},
      {"platform_id index dropped",
       {"DROP INDEX `platform_id` ON `kv_storage`"},
       {"CREATE UNIQUE INDEX `platform_id` ON `kv_storage`(`platform`,`platform_id`)"}},
      {"timestamp precision changed",
       {"ALTER TABLE `kv_storage` MODIFY `created_at` datetime(6) NULL"},
       {"ALTER TABLE `kv_storage` MODIFY COLUMN `created_at` datetime(3) NULL"}},
      {"single-column unique index on key",
       {"CREATE UNIQUE INDEX `key_only` ON `kv_storage`(`key`)"},
       {"DROP INDEX `key_only` ON `kv_storage`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    // A new database for each case, so neither the change nor the record of one case reaches the
    // next.
    db_.emplace(*testing::StrictServer());
    Open();
    for (const std::string& sql : c.change) {
      db_->Exec(sql);
    }
    // Taken after the operator's change, which is DDL itself and would otherwise be counted among
    // the repairs.
    std::size_t before = db_->Statements().size();
    Open();
    std::vector<std::string> repair = db_->Statements();
    repair.erase(repair.begin(), repair.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(Ddl(repair), c.repair);
    before = db_->Statements().size();
    Open();
    std::vector<std::string> again = db_->Statements();
    again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_TRUE(Ddl(again).empty()) << ::testing::PrintToString(Ddl(again));
  }
}

TEST_F(MigrationTest, ServerWithoutFractionalSecondsGetsPlainDatetime) {
  // The version given here, not the server's own, decides the column type: with 5.5.62 the columns
  // become datetime instead of datetime(3).
  Open({.server_version = "5.5.62"});
  auto types =
      db_->Query("SELECT column_type FROM information_schema.columns WHERE table_schema = '" +
                 db_->name() + "' AND column_name IN ('created_at', 'updated_at', 'deleted_at')");
  // Without this check an empty result would pass, as the loop below would have nothing to
  // compare.
  ASSERT_EQ(types.size(), 3u);
  for (const auto& row : types) {
    EXPECT_EQ(row[0], "datetime");
  }
  // MariaDB reports the text NULL as the default of these columns, which counts as a default
  // on a server that is not MariaDB; the redefinition keeps the plain type.
  std::size_t before = db_->Statements().size();
  Open({.server_version = "5.5.62"});
  std::vector<std::string> second = db_->Statements();
  second.erase(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(before));
  for (const std::string& sql : Ddl(second)) {
    // The suffix starts with the backtick that closes the column name, so a statement ending in
    // "`created_at` datetime(3) NULL" fails. Having no DDL at all also passes.
    EXPECT_TRUE(sql.ends_with("` datetime NULL")) << sql;
  }
  EXPECT_NE(std::find(second.begin(), second.end(),
                      "SELECT column_name, column_default, is_nullable = 'YES', data_type, "
                      "character_maximum_length, column_type, column_key, extra, "
                      "column_comment, numeric_precision, numeric_scale FROM "
                      "information_schema.columns WHERE table_schema = ? AND table_name = ? "
                      "ORDER BY ORDINAL_POSITION"),
            second.end());
}

TEST_F(MigrationTest, StoredDataTooLongForNarrowingEndsNew) {
  // Strict servers refuse the redefinition themselves; servers that would truncate are
  // refused before the redefinition is sent. Either way the stored text stays whole.
  struct {
    const char* name;
    std::optional<testing::Server> server;
    std::string error_prefix;
  } cases[] = {
      {"strict", testing::StrictServer(), "Error 1265 (01000): Data truncated for column 'value'"},
      {"lax", testing::LaxServer(),
       "column `value` of `kv_storage` holds 1 values longer than 255 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The skip leaves the whole test, not just this case, so the strict case has to come first to
    // run when no lax server is configured.
    if (!c.server) {
      GTEST_SKIP() << "KVSTORE_TEST_MYSQL_LAX_PORT not set";
    }
    // A database of its own instead of db_, because each case names its own server.
    TestDatabase db(*c.server);
    ASSERT_TRUE(dao::New(db.MakeConfig()));
    // Widened so that the 300 characters inserted next fit; they are over the declared 255, which
    // makes the next start's narrowing lose text.
    db.Exec("ALTER TABLE `kv_storage` MODIFY `value` varchar(1024) NOT NULL COMMENT '值'");
    db.Exec(
        "INSERT INTO `kv_storage` (`uid`,`key`,`value`,`platform`,`platform_id`) VALUES "
        "('u','k',REPEAT('x',300),'p','pid')");
    auto reopened = dao::New(db.MakeConfig());
    ASSERT_FALSE(reopened);
    EXPECT_TRUE(reopened.error().message().starts_with(c.error_prefix))
        << reopened.error().message();
    auto lengths = db.Query("SELECT CHAR_LENGTH(`value`) FROM `kv_storage`");
    ASSERT_EQ(lengths.size(), 1u);
    // A truncating redefinition would leave 255 here.
    EXPECT_EQ(lengths[0][0], "300");
  }
}

// Several instances starting at the same moment all come up: the ones whose CREATE TABLE,
// or CREATE INDEX lost the race find the object made and go on. Each case runs a
// few rounds, as a race does not show every time.
TEST_F(MigrationTest, ConcurrentStartsAllSucceed) {
  constexpr int kRounds = 5;
  constexpr int kInstances = 8;
  struct {
    const char* name;
    std::vector<std::string> change;  // after a first start; none: an empty database
  } cases[] = {
      {"empty database", {}},
      {"index dropped", {"DROP INDEX `platform_id` ON `kv_storage`"}},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(::testing::Message() << c.name << ", round " << round);
      db_.reset();
      db_.emplace(*testing::StrictServer());
      // With no change the instances race to create the table. Otherwise a first start makes the
      // table and the change removes the index, so that they race to create only that.
      if (!c.change.empty()) {
        Open();
        for (const std::string& sql : c.change) {
          db_->Exec(sql);
        }
      }
      // Opens once kInstances threads have arrived, so the count must equal the number of threads
      // started; with fewer, they would wait forever.
      std::latch start(kInstances);
      // Sized before the threads start: each writes only its own element, so no lock is needed and
      // nothing reallocates under them.
      std::vector<std::string> errors(kInstances);
      std::vector<std::thread> instances;
      for (int i = 0; i < kInstances; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        instances.emplace_back([&, i] {
          start.arrive_and_wait();
          auto dao = dao::New(db_->MakeConfig());
          if (!dao) {
            errors[i] = dao.error().message();
          }
        });
      }
      // Joined before errors is read and before the latch and the vectors the threads refer to go
      // out of scope.
      for (auto& t : instances) {
        t.join();
      }
      EXPECT_EQ(errors, std::vector<std::string>(kInstances));
      // Whoever won, the table is the declared one: a further start has nothing to do.
      std::size_t before = db_->Statements().size();
      Open();
      std::vector<std::string> again = db_->Statements();
      again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(before));
      EXPECT_TRUE(Ddl(again).empty()) << ::testing::PrintToString(Ddl(again));
    }
  }
}

// Stands outside the fixture, as it needs no database. The failed connection must come back as an
// error value, and only the start of its message is compared.
TEST(MigrationServerTest, UnreachableServerEndsNew) {
  auto config = std::make_shared<config::Config>();
  // Port 1 on the loopback: nothing listens there.
  config->mysql = {"127.0.0.1", 1, "kvstore", "x", "kvstore", 0, 0};
  auto dao = dao::New(config);
  ASSERT_FALSE(dao);
  EXPECT_TRUE(dao.error().message().starts_with("Can't connect to server on '127.0.0.1'"))
      << dao.error().message();
}

}  // namespace
}  // namespace kvstore
