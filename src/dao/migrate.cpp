/*
 * Compares the live `kv_storage` table with the declared columns and indexes and issues the DDL
 * that closes the gap. A Migrator lives for one run: it creates a missing table whole; otherwise
 * it works through the columns one by one and adds missing indexes last. The steps share the
 * schema name, which LoadSchema has to fill before information_schema is asked about the table. An
 * error ends the run, except the three codes for an object that already exists, which lead to a
 * second look at the server.
 */
#include "dao/migrate.h"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dao/schema.h"
#include "mysql/error.h"
#include "mysql/statement.h"
#include "text/ascii.h"

namespace kvstore::dao {

namespace {

using mysql::Param;
using mysql::Rows;

// The LIKE pattern is the current name plus "%", so several schemas can match. The descending sort
// on equality puts the exact name first: with "app" and "app_test" present, "app" is the one row
// returned.
constexpr char kSchemaQuery[] =
    "SELECT SCHEMA_NAME from Information_schema.SCHEMATA where SCHEMA_NAME LIKE ? ORDER BY "
    "SCHEMA_NAME=? DESC,SCHEMA_NAME limit 1";
constexpr char kTableExists[] =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ? "
    "AND table_type = ?";
// ReadColumns takes these values by position, row[0] to row[11], so a change of order here has to
// be made there too.
constexpr char kColumnsWithFractions[] =
    "SELECT column_name, column_default, is_nullable = 'YES', data_type, "
    "character_maximum_length, column_type, column_key, extra, column_comment, "
    "numeric_precision, numeric_scale , datetime_precision FROM information_schema.columns "
    "WHERE table_schema = ? AND table_name = ? ORDER BY ORDINAL_POSITION";
// The same first eleven columns as above, in the same order. Only the last one is absent, which
// ReadColumns notices from the row's size.
constexpr char kColumnsWithoutFractions[] =
    "SELECT column_name, column_default, is_nullable = 'YES', data_type, "
    "character_maximum_length, column_type, column_key, extra, column_comment, "
    "numeric_precision, numeric_scale FROM information_schema.columns "
    "WHERE table_schema = ? AND table_name = ? ORDER BY ORDINAL_POSITION";
constexpr char kIndexExists[] =
    "SELECT count(*) FROM information_schema.statistics WHERE table_schema = ? AND "
    "table_name = ? AND index_name = ?";
// Gives one row per column of an index, so a two-column index appears as two rows with the same
// INDEX_NAME.
constexpr char kTableIndexes[] =
    "SELECT TABLE_NAME, COLUMN_NAME, INDEX_NAME, NON_UNIQUE FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX";
// DDL errors that mean another instance, migrating at the same moment, got there first: the
// object exists now. Each is re-checked, and the migration goes on when it is as wanted.
constexpr unsigned kTableExistsError = 1050;
constexpr unsigned kDuplicateColumnError = 1060;
constexpr unsigned kDuplicateKeyNameError = 1061;

constexpr char kConstraintExists[] =
    "SELECT count(*) FROM INFORMATION_SCHEMA.table_constraints WHERE constraint_schema = ? AND "
    "table_name = ? AND constraint_name = ?";

// Accepts a text only when all of it is a number in range: NULL, "", "12a" and an overflowing
// value all give nullopt.
std::optional<std::int64_t> ToInt(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) {
    return std::nullopt;
  }
  return value;
}

// NULL and the empty text become the same here; callers that must tell them apart, as for a
// column's default, keep the optional instead.
std::string Text(const std::optional<std::string>& text) { return text.value_or(""); }

// Holds references to the connection and the dialect, so both must outlive it. The methods return
// the first error they cannot settle and undo nothing.
class Migrator {
 public:
  Migrator(mysql::Connection& conn, const Dialect& dialect)
      : conn_(conn), dialect_(dialect), columns_(Columns(dialect)) {}

  // Columns come before indexes because CREATE INDEX names columns that an older table may still
  // lack.
  Status Run() {
    Result<bool> exists = TableExists();
    if (!exists) {
      return std::unexpected(exists.error());
    }
    if (!*exists) {
      // The CREATE statement already holds every declared column and index, so success ends the
      // run. On error 1050 the table made by the other side is compared like one that was there
      // from the start.
      Status created = conn_.Exec(CreateTableSql(dialect_));
      if (created || !mysql::IsServerError(created.error(), kTableExistsError)) {
        return created;
      }
    }
    // One snapshot serves the whole loop. Columns added on the way do not appear in it, which does
    // no harm because each declared column is handled once.
    Result<std::vector<ServerColumn>> present = ReadColumns();
    if (!present) {
      return std::unexpected(present.error());
    }
    for (const ColumnDef& column : columns_) {
      if (Status s = MigrateColumn(column, *present); !s) {
        return s;
      }
    }
    // Indexes are matched by name alone: one that exists under the declared name is left as it is,
    // whatever columns it covers.
    for (const IndexDef& index : Indexes()) {
      Result<std::int64_t> count = CountInSchema(kIndexExists, index.name);
      if (!count) {
        return std::unexpected(count.error());
      }
      if (*count == 0) {
        if (Status s = CreateIndex(index); !s) {
          return s;
        }
      }
    }
    return {};
  }

 private:
  // The schema pair: "SELECT DATABASE()" and the SCHEMATA lookup of its name.
  Status LoadSchema() {
    Result<Rows> current = conn_.Query("SELECT DATABASE()");
    if (!current) {
      return std::unexpected(current.error());
    }
    std::string name;
    if (!current->rows.empty() && !current->rows[0].empty()) {
      name = Text(current->rows[0][0]);
    }
    std::string pattern = name + "%";
    Param params[] = {Param::Text(pattern), Param::Text(name)};
    Result<Rows> found = mysql::PreparedQuery(conn_, kSchemaQuery, params);
    if (!found) {
      return std::unexpected(found.error());
    }
    // When the lookup finds no schema, the name from DATABASE() is used as it stands.
    schema_ = !found->rows.empty() && !found->rows[0].empty() ? Text(found->rows[0][0]) : name;
    return {};
  }

  // An empty result or a count that is not a number reads as 0, hence as "absent" for the
  // existence checks; a failed query is still an error.
  Result<std::int64_t> Count(std::string_view sql, std::span<const Param> params) {
    Result<Rows> rows = mysql::PreparedQuery(conn_, sql, params);
    if (!rows) {
      return std::unexpected(rows.error());
    }
    if (rows->rows.empty() || rows->rows[0].empty()) {
      return 0;
    }
    return ToInt(rows->rows[0][0]).value_or(0);
  }

  // A count over information_schema for (schema, table, name), after the schema pair.
  Result<std::int64_t> CountInSchema(std::string_view sql, std::string_view name) {
    if (Status s = LoadSchema(); !s) {
      return std::unexpected(s.error());
    }
    Param params[] = {Param::Text(schema_), Param::Text(kTable), Param::Text(name)};
    return Count(sql, params);
  }

  // "BASE TABLE" fills the third placeholder, here the table_type, so a view named `kv_storage`
  // does not count as the table.
  Result<bool> TableExists() {
    Result<std::int64_t> count = CountInSchema(kTableExists, "BASE TABLE");
    if (!count) {
      return std::unexpected(count.error());
    }
    return *count > 0;
  }

  // Column names and their order come from the result header of a SELECT *, which is there even
  // when the table is empty. The details are then looked up in information_schema by name,
  // ignoring case. A column without a matching row stays in the list with just its name, so it is
  // not taken for a missing one.
  Result<std::vector<ServerColumn>> ReadColumns() {
    if (Status s = LoadSchema(); !s) {
      return std::unexpected(s.error());
    }
    Param one[] = {Param::Int(1)};
    Result<Rows> sample = mysql::PreparedQuery(conn_, "SELECT * FROM `kv_storage` LIMIT ?", one);
    if (!sample) {
      return std::unexpected(sample.error());
    }
    Param params[] = {Param::Text(schema_), Param::Text(kTable)};
    Result<Rows> info = mysql::PreparedQuery(
        conn_, dialect_.fractional_seconds ? kColumnsWithFractions : kColumnsWithoutFractions,
        params);
    if (!info) {
      return std::unexpected(info.error());
    }
    std::vector<ServerColumn> columns;
    for (const std::string& name : sample->columns) {
      ServerColumn& column = columns.emplace_back();
      column.name = name;
      for (const mysql::Row& row : info->rows) {
        // Eleven values are needed because row[10] is read below in either form of the query.
        if (row.size() < 11 || !text::EqualFold(Text(row[0]), name)) {
          continue;
        }
        // Stays an optional: NULL means no default, whereas an empty text is a default and makes
        // NeedsRedefinition report a difference.
        column.default_value = row[1];
        // The query computes is_nullable = 'YES', which the server answers as 1 or 0.
        column.nullable = Text(row[2]) == "1";
        column.data_type = Text(row[3]);
        column.char_max_length = ToInt(row[4]);
        column.column_type = Text(row[5]);
        column.column_key = Text(row[6]);
        column.extra = Text(row[7]);
        column.comment = Text(row[8]);
        column.numeric_precision = ToInt(row[9]);
        column.numeric_scale = ToInt(row[10]);
        if (row.size() > 11) {
          column.datetime_precision = ToInt(row[11]);
        }
        break;
      }
    }
    return columns;
  }

  // After error 1061 the index is counted again. If it is there, the step has succeeded; if not,
  // the original error is returned.
  Status CreateIndex(const IndexDef& index) {
    Status created = conn_.Exec(index.create);
    if (created || !mysql::IsServerError(created.error(), kDuplicateKeyNameError)) {
      return created;
    }
    Result<std::int64_t> count = CountInSchema(kIndexExists, index.name);
    if (!count) {
      return std::unexpected(count.error());
    }
    return *count > 0 ? Status() : created;
  }

  // Brings one column in line: adds it when absent, redefines it when it differs, then removes
  // unique indexes that cover it alone. `recheck` is true on the first pass and false on the
  // repeat after a duplicate-column error, which limits the recursion to one level.
  Status MigrateColumn(const ColumnDef& column, const std::vector<ServerColumn>& present,
                       bool recheck = true) {
    const ServerColumn* server = nullptr;
    for (const ServerColumn& candidate : present) {
      if (text::EqualFold(candidate.name, column.name)) {
        server = &candidate;
        break;
      }
    }
    if (!server) {
      // The id is added together with its primary key in one statement, since MySQL refuses an
      // AUTO_INCREMENT column that is not a key.
      Status added = conn_.Exec(
          column.primary
              ? "ALTER TABLE `kv_storage` ADD `id` bigint AUTO_INCREMENT, ADD PRIMARY KEY (`id`)"
              : "ALTER TABLE `kv_storage` ADD " + Quote(column.name) + " " + column.definition);
      if (added || !recheck || !mysql::IsServerError(added.error(), kDuplicateColumnError)) {
        return added;
      }
      // Added by another instance meanwhile: compare it like any column that was there.
      Result<std::vector<ServerColumn>> now = ReadColumns();
      if (!now) {
        return std::unexpected(now.error());
      }
      return MigrateColumn(column, *now, false);
    }
    // The length check must precede MODIFY COLUMN, because afterwards the cut text could not be
    // recovered.
    if (NeedsRedefinition(column, *server, dialect_)) {
      if (Status s = GuardNarrowing(column); !s) {
        return s;
      }
      if (Status s = conn_.Exec("ALTER TABLE `kv_storage` MODIFY COLUMN " + Quote(column.name) +
                                " " + column.definition);
          !s) {
        return s;
      }
    }
    // MySQL reports "UNI" for a column that is unique by itself. The declared unique indexes span
    // two columns each, so a declared column should not carry this mark.
    if (!column.primary && server->column_key == "UNI") {
      return DropStrayUniqueIndexes(column);
    }
    return {};
  }

  // A server outside strict SQL mode would truncate text that no longer fits the declared
  // length, with a mere warning. Refuse there instead; a strict server refuses on its own and
  // its error is the one reported.
  Status GuardNarrowing(const ColumnDef& column) {
    // Zero means the column has no declared text length, so nothing can be cut.
    if (column.max_chars == 0) {
      return {};
    }
    Param limit[] = {Param::Int(column.max_chars)};
    // CHAR_LENGTH counts characters, as varchar(255) does, and not bytes: 255 three-byte
    // characters still fit. NULL values fail the comparison and are not counted.
    Result<std::int64_t> too_long =
        Count("SELECT count(*) FROM `kv_storage` WHERE CHAR_LENGTH(" + Quote(column.name) + ") > ?",
              limit);
    if (!too_long) {
      return std::unexpected(too_long.error());
    }
    if (*too_long == 0) {
      return {};
    }
    // The session's mode is read, not the global one, because it governs the ALTER sent on this
    // same connection.
    Result<Rows> mode = conn_.Query("SELECT @@SESSION.sql_mode");
    if (!mode) {
      return std::unexpected(mode.error());
    }
    std::string sql_mode =
        !mode->rows.empty() && !mode->rows[0].empty() ? Text(mode->rows[0][0]) : "";
    if (sql_mode.find("STRICT_TRANS_TABLES") != std::string::npos ||
        sql_mode.find("STRICT_ALL_TABLES") != std::string::npos) {
      return {};
    }
    return Fail("column `" + column.name + "` of `kv_storage` holds " + std::to_string(*too_long) +
                " values longer than " + std::to_string(column.max_chars) +
                " characters; redefining it as " + column.definition + " would truncate them");
  }

  // The column is the only column of some unique index: drop such indexes except the one
  // named "uni_kv_storage_<column>", and that one too when it is a declared constraint.
  Status DropStrayUniqueIndexes(const ColumnDef& column) {
    if (Status s = LoadSchema(); !s) {
      return s;
    }
    Param params[] = {Param::Text(schema_), Param::Text(kTable)};
    Result<Rows> rows = mysql::PreparedQuery(conn_, kTableIndexes, params);
    if (!rows) {
      return std::unexpected(rows.error());
    }
    // Collects an index from its rows: one entry in `columns` per row, so a size of 1 below means
    // a single-column index.
    struct Index {
      std::vector<std::string> columns;
      bool unique = false;
    };
    std::map<std::string, Index> indexes;
    for (const mysql::Row& row : rows->rows) {
      if (row.size() < 4) {
        continue;
      }
      Index& index = indexes[Text(row[2])];
      index.columns.push_back(Text(row[1]));
      // NON_UNIQUE is "0" for a unique index.
      index.unique = Text(row[3]) == "0";
    }
    std::string own = "uni_kv_storage_" + column.name;
    for (const auto& [name, index] : indexes) {
      // For `uid`, a unique index on `uid` alone is dropped, while `uidx_uid_key` stays because it
      // has two columns. The own name is skipped here and settled after the loop.
      if (!index.unique || index.columns.size() != 1 || index.columns[0] != column.name ||
          name == own) {
        continue;
      }
      if (Status s = conn_.Exec("DROP INDEX " + Quote(name) + " ON `kv_storage`"); !s) {
        return s;
      }
    }
    Result<std::int64_t> constraint = CountInSchema(kConstraintExists, own);
    if (!constraint) {
      return std::unexpected(constraint.error());
    }
    // `indexes` was read before the drops, but the loop spared the own name, so its entry is still
    // valid. Requiring both avoids a DROP INDEX for a constraint of that name that has no index in
    // the list.
    if (*constraint > 0 && indexes.contains(own)) {
      return conn_.Exec("ALTER TABLE `kv_storage` DROP INDEX " + Quote(own));
    }
    return {};
  }

  mysql::Connection& conn_;
  const Dialect& dialect_;
  const std::vector<ColumnDef> columns_;
  // Empty until LoadSchema runs. Methods that put it into a query call LoadSchema first, directly
  // or through CountInSchema.
  std::string schema_;
};

}  // namespace

Status Migrate(mysql::Connection& conn, const Dialect& dialect) {
  return Migrator(conn, dialect).Run();
}

}  // namespace kvstore::dao
