#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dao/dialect.h"

namespace kvstore::dao {

inline constexpr char kTable[] = "kv_storage";

// One column of `kv_storage` as this system declares it.
struct ColumnDef {
  std::string name;
  std::string type;        // the definition without NOT NULL and COMMENT, e.g. "varchar(255)"
  std::string definition;  // the text after the backticked name in ADD / MODIFY / CREATE
  std::string comment;
  std::int64_t size = 0;       // declared size: 64 for `id`, 0 for the others
  std::int64_t precision = 0;  // declared precision: 3 for timestamps with fractions, else 0
  std::int64_t max_chars = 0;  // the varchar length of a text column, 0 for the others
  bool not_null = false;
  bool primary = false;
};

struct IndexDef {
  std::string name;
  std::string create;  // the CREATE [UNIQUE] INDEX statement
};

// The nine columns in table order, and the three indexes.
std::vector<ColumnDef> Columns(const Dialect& dialect);
std::vector<IndexDef> Indexes();

std::string CreateTableSql(const Dialect& dialect);

// A column as information_schema.columns reports it.
struct ServerColumn {
  std::string name;
  std::optional<std::string> default_value;
  bool nullable = false;
  std::string data_type;
  std::optional<std::int64_t> char_max_length;
  std::string column_type;
  std::string column_key;
  std::string extra;
  std::string comment;
  std::optional<std::int64_t> numeric_precision;
  std::optional<std::int64_t> numeric_scale;
  std::optional<std::int64_t> datetime_precision;
};

// True when any of the column rules (type, length, precision, nullability, default, comment)
// says the server's column differs from the declared one and must be redefined.
bool NeedsRedefinition(const ColumnDef& declared, const ServerColumn& server,
                       const Dialect& dialect);

// `name` in backticks, with backticks inside doubled: safe for names read from the server.
std::string Quote(std::string_view name);

}  // namespace kvstore::dao
