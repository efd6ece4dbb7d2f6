#include "mysql/statement.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
  ASSERT_TRUE(c.Exec(
      "INSERT INTO `times` VALUES "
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

}  // namespace
}  // namespace kvstore::mysql
