#include "mysql/statement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "test_server.h"

namespace kvstore::mysql {
namespace {

using StatementTest = testing::StrictDatabaseTest;

// The text protocol carries the server's own text of each value; a prepared statement's binary
// values are turned into text on this side. Both must read the same, to the digit: DATETIME and
// TIMESTAMP of every precision, zero dates and zero parts, midnight, NULL, integers, and texts
// longer than the first fetch buffer.
TEST_F(StatementTest, PreparedRowsReadAsTheTextProtocolShowsThem) {
  auto conn = Connection::Open(db_->Connect());
  ASSERT_TRUE(conn) << conn.error().message();
  Connection& c = **conn;
  ASSERT_TRUE(c.Exec("SET SESSION sql_mode = 'ALLOW_INVALID_DATES'"));
  ASSERT_TRUE(
      c.Exec("CREATE TABLE `times` (`id` int PRIMARY KEY, `d0` datetime NULL, "
             "`d1` datetime(1) NULL, `d3` datetime(3) NULL, `d6` datetime(6) NULL, "
             "`t2` timestamp(2) NULL, `day` date NULL, `n` bigint NULL, `s` varchar(300) NULL)"));
  ASSERT_TRUE(
      c.Exec("INSERT INTO `times` VALUES "
             "(1, '2026-12-21 07:50:20', '2026-12-21 07:50:20.9', '2026-12-21 07:50:20.123', "
             "'2026-12-21 07:50:20.000001', '2026-12-21 07:50:20.5', '2026-12-21', -5, 'x'), "
             "(2, '0000-00-00 00:00:00', '0000-00-00 00:00:00', '0000-00-00 00:00:00.000', "
             "'2026-00-00 00:00:00', NULL, '0000-00-00', 0, REPEAT('y', 300)), "
             "(3, '9999-12-31 23:59:59', '1000-01-01 00:00:00.1', '2026-02-30 12:00:00.010', "
             "'1970-01-01 00:00:00.999999', '2038-01-19 03:14:07.99', '2026-02-30', "
             "-9223372036854775808, ''), "
             "(4, '2026-12-21 00:00:00', '2026-12-21 00:00:00.0', '2026-12-21 00:00:00.000', "
             "'2026-12-21 00:00:00.000000', '2026-12-21 00:00:00.00', NULL, NULL, NULL)"));
  auto text = c.Query("SELECT * FROM `times` ORDER BY `id`");
  ASSERT_TRUE(text) << text.error().message();
  const Param params[] = {Param::Int(0)};
  auto prepared = PreparedQuery(c, "SELECT * FROM `times` WHERE `id` > ? ORDER BY `id`", params);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->columns, text->columns);
  ASSERT_EQ(prepared->rows.size(), 4u);
  EXPECT_EQ(prepared->rows, text->rows);
  EXPECT_EQ(prepared->rows[0][3], "2026-12-21 07:50:20.123");
  EXPECT_EQ(prepared->rows[1][1], "0000-00-00 00:00:00");
  EXPECT_EQ(prepared->rows[2][3], "2026-02-30 12:00:00.010");
}

// A statement whose close is sent right behind its execute, before the result is read: the
// server must see exactly Prepare, Execute, Close stmt once each, whether the execute succeeds or
// fails, the rows must still be read whole (long values included), and the connection must stay
// in step for the next command and close cleanly with nothing left on the server.
TEST_F(StatementTest, CloseSentAheadKeepsTheCommandsAndTheConnection) {
  auto conn = Connection::Open(db_->Connect());
  ASSERT_TRUE(conn) << conn.error().message();
  Connection& c = **conn;
  ASSERT_TRUE(c.Exec("CREATE TABLE `pairs` (`id` int PRIMARY KEY, `s` varchar(300) NOT NULL)"));
  ASSERT_TRUE(c.Exec("INSERT INTO `pairs` VALUES (1, 'one'), (2, REPEAT('z', 300))"));
  const Param below[] = {Param::Int(3)};
  const Param duplicate[] = {Param::Int(1)};
  struct Case {
    const char* sql;
    std::span<const Param> params;
    bool ok;
    std::size_t rows;
  } cases[] = {
      {"SELECT * FROM `pairs` WHERE `id` < ? ORDER BY `id`", below, true, 2},
      {"SELECT * FROM `pairs` WHERE `id` > ?", below, true, 0},
      {"INSERT INTO `pairs` VALUES (?, 'again')", duplicate, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    auto rows = PreparedQuery(c, k.sql, k.params);
    ASSERT_EQ(rows.has_value(), k.ok) << (rows ? "" : rows.error().message());
    if (rows) {
      ASSERT_EQ(rows->rows.size(), k.rows);
    }
    auto after = c.Query("SELECT 'in step'");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->rows.at(0).at(0), "in step");
  }
  auto read = PreparedQuery(c, "SELECT `s` FROM `pairs` WHERE `id` = ?", duplicate);
  ASSERT_TRUE(read) << read.error().message();
  auto all = PreparedQuery(c, "SELECT `s` FROM `pairs` ORDER BY `id`", {});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->rows.size(), 2u);
  EXPECT_EQ(all->rows[1][0], std::string(300, 'z'));
  auto open = c.Query("SHOW SESSION STATUS LIKE 'Com_stmt_%'");
  ASSERT_TRUE(open) << open.error().message();
  std::map<std::string, std::string> counts;
  for (const Row& row : open->rows) counts[row[0].value_or("")] = row[1].value_or("");
  EXPECT_EQ(counts["Com_stmt_prepare"], "5");
  EXPECT_EQ(counts["Com_stmt_close"], "5");
  const std::uint64_t thread = c.thread_id();
  conn->reset();

  std::vector<std::string> commands;
  for (const testing::LogEntry& entry : db_->Log()) {
    if (entry.thread == thread && entry.command != "Query" && entry.command != "Init DB") {
      commands.push_back(entry.command);
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.insert(expected.end(), {"Prepare", "Execute", "Close stmt"});
  }
  EXPECT_EQ(commands, expected);
}

}  // namespace
}  // namespace kvstore::mysql
