/*
 * Declares the wanted shape of `kv_storage` and decides whether a column on the server departs
 * from it. Columns and Indexes supply the declarations, CreateTableSql joins them into one
 * statement for a new table, and NeedsRedefinition compares one declared column with what the
 * server reports. The dialect decides the type of the time columns and which reported values count
 * in the comparison.
 */
#include "dao/schema.h"

#include <string_view>
#include <utility>

#include "text/ascii.h"

namespace kvstore::dao {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits out each unbroken run of digits: "varchar(255) not null" gives {"255"}, and "datetime
// null" gives none.
std::vector<std::string> DigitRuns(std::string_view text) {
  std::vector<std::string> runs;
  for (std::size_t i = 0; i < text.size();) {
    if (!IsDigit(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) {
      ++i;
    }
    runs.emplace_back(text.substr(start, i - start));
  }
  return runs;
}

// The number standing alone, with a non-digit on either side.
bool ContainsNumber(std::string_view text, std::int64_t number) {
  // For 3, "datetime(3)" matches between its brackets, while "varchar(13)" does not, as a digit
  // precedes the 3. A number at the very start or end of the text does not count either.
  std::string digits = std::to_string(number);
  for (std::size_t at = text.find(digits); at != std::string_view::npos;
       at = text.find(digits, at + 1)) {
    std::size_t end = at + digits.size();
    if (at > 0 && !IsDigit(text[at - 1]) && end < text.size() && !IsDigit(text[end])) {
      return true;
    }
  }
  return false;
}

// Quotes in the comment are doubled for the SQL literal, while `comment` keeps the plain text, the
// form the server reports and NeedsRedefinition compares.
ColumnDef Text(std::string name, std::string comment) {
  ColumnDef c;
  c.name = std::move(name);
  c.type = "varchar(255)";
  std::string quoted;
  for (char ch : comment) {
    quoted += ch;
    if (ch == '\'') {
      quoted += '\'';
    }
  }
  c.definition = c.type + " NOT NULL COMMENT '" + quoted + "'";
  c.comment = std::move(comment);
  c.max_chars = 255;
  c.not_null = true;
  return c;
}

// Type and precision must agree, since NeedsRedefinition looks for the precision inside the type.
ColumnDef Time(std::string name, const Dialect& dialect) {
  ColumnDef c;
  c.name = std::move(name);
  c.type = dialect.fractional_seconds ? "datetime(3)" : "datetime";
  c.definition = c.type + " NULL";
  c.precision = dialect.fractional_seconds ? 3 : 0;
  return c;
}

}  // namespace

// The order here is the column order of a newly created table.
std::vector<ColumnDef> Columns(const Dialect& dialect) {
  ColumnDef id;
  id.name = "id";
  id.type = "bigint AUTO_INCREMENT";
  id.definition = "bigint AUTO_INCREMENT";
  id.size = 64;
  id.primary = true;
  return {
      id,
      Text("uid", "用户id"),
      Text("key", "键"),
      Text("value", "值"),
      Text("platform", "平台"),
      Text("platform_id", "平台id"),
      Time("created_at", dialect),
      Time("updated_at", dialect),
      Time("deleted_at", dialect),
  };
}

// The names and columns must match those spelled out in CreateTableSql: the migration looks
// indexes up by name, and a new table gets them from that statement instead.
std::vector<IndexDef> Indexes() {
  return {
      {"uidx_uid_key", "CREATE UNIQUE INDEX `uidx_uid_key` ON `kv_storage`(`uid`,`key`)"},
      {"platform_id",
       "CREATE UNIQUE INDEX `platform_id` ON `kv_storage`(`platform`,`platform_id`)"},
      {"idx_kv_storage_deleted_at",
       "CREATE INDEX `idx_kv_storage_deleted_at` ON `kv_storage`(`deleted_at`)"},
  };
}

std::string CreateTableSql(const Dialect& dialect) {
  std::string sql = "CREATE TABLE `kv_storage` (";
  for (const ColumnDef& c : Columns(dialect)) {
    sql += Quote(c.name) + " " + c.definition + ",";
  }
  sql +=
      "PRIMARY KEY (`id`),"
      "UNIQUE INDEX `uidx_uid_key` (`uid`,`key`),"
      "UNIQUE INDEX `platform_id` (`platform`,`platform_id`),"
      "INDEX `idx_kv_storage_deleted_at` (`deleted_at`))";
  return sql;
}

// The id column, as declared here, is not redefined: most tests skip primary columns, and its type
// holds no digits for the precision test to find.
bool NeedsRedefinition(const ColumnDef& declared, const ServerColumn& server,
                       const Dialect& dialect) {
  std::string definition = text::AsciiStrToLower(declared.definition);
  std::string data_type = text::AsciiStrToLower(server.data_type);
  bool changed = false;
  // The server reports the bare type, "varchar", which the declared "varchar(255) not null ..."
  // starts with; "text" would not match.
  if (!declared.primary && !definition.starts_with(data_type)) {
    changed = true;
  }
  if (definition != data_type) {
    if (!declared.primary && server.char_max_length && *server.char_max_length != declared.size) {
      std::vector<std::string> runs = DigitRuns(definition);
      // A server length of 191 against the single run "255" is a change. With no number or several
      // in the definition, the length is not judged.
      if (runs.size() == 1 && runs[0] != std::to_string(*server.char_max_length)) {
        changed = true;
      }
    }
    std::optional<std::int64_t> precision = dialect.fractional_seconds && server.datetime_precision
                                                ? server.datetime_precision
                                                : server.numeric_precision;
    // A plain datetime reports precision 0; against the declared 3, found in "datetime(3)", that
    // is a change.
    if (precision && *precision != declared.precision &&
        ContainsNumber(text::AsciiStrToLower(declared.type), declared.precision)) {
      changed = true;
    }
  }
  if (!declared.primary) {
    // Works one way: a NOT NULL column on the server is accepted where the declaration allows
    // NULL.
    if (server.nullable && declared.not_null) {
      changed = true;
    }
    bool has_default =
        server.default_value && !(dialect.mariadb && *server.default_value == "NULL");
    // No declared column has a default, so one found on the server counts as a difference, even an
    // empty text.
    if (has_default) {
      changed = true;
    }
    if (server.comment != declared.comment) {
      changed = true;
    }
  }
  return changed;
}

// Doubles backticks inside the name, so a`b becomes `a``b` and remains one identifier.
std::string Quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') {
      out += '`';
    }
  }
  out += '`';
  return out;
}

}  // namespace kvstore::dao
