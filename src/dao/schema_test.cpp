/*
 * Pins down how the schema code reads a server version, words the CREATE TABLE statement, quotes
 * names and decides whether a server column must be redefined. No database is involved: texts are
 * compared as strings, and the server's side is played by ServerColumn values derived from the
 * declared columns. Those values start as a freshly created MariaDB table reports them; each case
 * then changes them, or leaves them alone, and checks the verdict for its dialect.
 */
#include "dao/schema.h"

#include <gtest/gtest.h>

#include <functional>

namespace kvstore::dao {
namespace {

TEST(DialectTest, FollowsVersionText) {
  struct {
    const char* version;
    bool mariadb;
    bool fractions;
  } cases[] = {
      {"10.11.19-MariaDB-0+deb12u1-log", true, true},
      {"5.5.5-10.11.19-MariaDB", true, true},
      {"8.0.36", false, true},
      {"5.7.44-log", false, true},
      {"5.6.51", false, true},
      {"5.5.62", false, false},
      {"5.1.73", false, false},
  };
  for (const auto& c : cases) {
    Dialect d = DialectOf(c.version);
    EXPECT_EQ(d.mariadb, c.mariadb) << c.version;
    EXPECT_EQ(d.fractional_seconds, c.fractions) << c.version;
  }
}

TEST(SchemaTest, CreateTableText) {
  // The whole statement is compared, so column order, comments, index names and spacing are all
  // fixed here, and a deliberate schema change has to change this text too.
  EXPECT_EQ(CreateTableSql(Dialect{}),
            "CREATE TABLE `kv_storage` (`id` bigint AUTO_INCREMENT,`uid` varchar(255) NOT NULL "
            "COMMENT '用户id',`key` varchar(255) NOT NULL COMMENT '键',`value` varchar(255) NOT "
            "NULL COMMENT '值',`platform` varchar(255) NOT NULL COMMENT '平台',`platform_id` "
            "varchar(255) NOT NULL COMMENT '平台id',`created_at` datetime(3) NULL,`updated_at` "
            "datetime(3) NULL,`deleted_at` datetime(3) NULL,PRIMARY KEY (`id`),UNIQUE INDEX "
            "`uidx_uid_key` (`uid`,`key`),UNIQUE INDEX `platform_id` (`platform`,`platform_id`),"
            "INDEX `idx_kv_storage_deleted_at` (`deleted_at`))");
  // With the second flag off, the timestamps must fall back to plain datetime; the last check
  // covers the whole statement, so no column may keep the precision.
  std::string old = CreateTableSql(Dialect{false, false});
  EXPECT_NE(old.find("`created_at` datetime NULL,`updated_at` datetime NULL,`deleted_at` "
                     "datetime NULL,"),
            std::string::npos);
  EXPECT_EQ(old.find("datetime(3)"), std::string::npos);
}

TEST(SchemaTest, QuoteDoublesBackticks) {
  EXPECT_EQ(Quote("platform_id"), "`platform_id`");
  EXPECT_EQ(Quote("a`b"), "`a``b`");
}

// The columns as MariaDB 10.11 reports them for the table created by CreateTableSql.
ServerColumn AsCreated(const ColumnDef& c) {
  ServerColumn s;
  s.name = c.name;
  s.comment = c.comment;
  if (c.primary) {
    s.data_type = "bigint";
    s.column_type = "bigint(20)";
    s.column_key = "PRI";
    s.extra = "auto_increment";
    s.numeric_precision = 19;
    s.numeric_scale = 0;
  } else if (c.max_chars > 0) {
    s.data_type = "varchar";
    s.column_type = "varchar(255)";
    s.char_max_length = 255;
  } else {
    s.data_type = "datetime";
    s.column_type = c.precision ? "datetime(3)" : "datetime";
    s.nullable = true;
    // This is the four-letter text NULL, not an empty optional. MariaDB reports a missing default
    // this way, and the rules must read it as no default there but as a real default on other
    // servers.
    s.default_value = "NULL";
    s.datetime_precision = c.precision;
  }
  return s;
}

TEST(SchemaTest, ColumnRules) {
  const Dialect mariadb{true, true};
  const Dialect mysql8{false, true};
  const Dialect mysql55{false, false};
  struct {
    const char* name;
    const char* column;
    Dialect dialect;
    std::function<void(ServerColumn&)> change;
    bool redefine;
  } cases[] = {
      {"value as created", "value", mariadb, [](ServerColumn&) {}, false},
      {"timestamp as created", "created_at", mariadb, [](ServerColumn&) {}, false},
      {"id as created", "id", mariadb, [](ServerColumn&) {}, false},
      {"value widened", "value", mariadb, [](ServerColumn& s) { s.char_max_length = 1024; }, true},
      {"value made text", "value", mariadb,
       [](ServerColumn& s) {
         s.data_type = "text";
         s.char_max_length = 65535;
       },
       true},
      {"uid nullable", "uid", mariadb, [](ServerColumn& s) { s.nullable = true; }, true},
      {"key given a default", "key", mariadb, [](ServerColumn& s) { s.default_value = "'x'"; },
       true},
      {"comment changed", "platform", mariadb, [](ServerColumn& s) { s.comment = "platform"; },
       true},
      {"comment added to a timestamp", "deleted_at", mariadb,
       [](ServerColumn& s) { s.comment = "x"; }, true},
      {"text NULL default is none on MariaDB", "updated_at", mariadb, [](ServerColumn&) {}, false},
      {"text NULL default is a default elsewhere", "updated_at", mysql8, [](ServerColumn&) {},
       true},
      {"SQL NULL default elsewhere", "updated_at", mysql8,
       [](ServerColumn& s) { s.default_value.reset(); }, false},
      {"timestamp precision 6", "created_at", mariadb,
       [](ServerColumn& s) { s.datetime_precision = 6; }, true},
      {"timestamp precision 0", "created_at", mariadb,
       [](ServerColumn& s) { s.datetime_precision = 0; }, true},
      {"no fractions: datetime as is", "created_at", mysql55,
       [](ServerColumn& s) {
         // AsCreated filled in the MariaDB text NULL, which would count as a default in this
         // dialect. The absent precision has to match the declared precision of 0.
         s.default_value.reset();
         s.datetime_precision.reset();
       },
       false},
      {"id of another integer type", "id", mariadb,
       [](ServerColumn& s) {
         // Type, precision, comment and nullability all differ at once, yet the verdict stays
         // false: the rules that apply to the other columns must leave `id` alone.
         s.data_type = "int";
         s.numeric_precision = 10;
         s.comment = "x";
         s.nullable = true;
       },
       false},
  };
  for (const auto& c : cases) {
    for (const ColumnDef& def : Columns(c.dialect)) {
      if (def.name != c.column) {
        continue;
      }
      ServerColumn server = AsCreated(def);
      c.change(server);
      EXPECT_EQ(NeedsRedefinition(def, server, c.dialect), c.redefine) << c.name;
    }
  }
}

}  // namespace
}  // namespace kvstore::dao
