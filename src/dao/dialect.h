#pragma once

#include <string_view>

namespace kvstore::dao {

// What the migration adapts to, learned once from the text of "SELECT VERSION()".
struct Dialect {
  // MariaDB reports a column without default as the text NULL; that counts as no default.
  bool mariadb = false;
  // MySQL 5.x before 5.6 has no fractional seconds: timestamps are "datetime NULL" and the
  // column query leaves out datetime_precision.
  bool fractional_seconds = true;
};

Dialect DialectOf(std::string_view version);

}  // namespace kvstore::dao
