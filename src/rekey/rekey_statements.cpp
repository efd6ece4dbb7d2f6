/*
 * Builds an update with three placeholders per row; rows must be at least 1 for valid SQL.
 */
#include "rekey/rekey_statements.h"

namespace kvstore::rekey {

std::string RewriteStatement(std::size_t rows) {
  std::string sql = "UPDATE `kv_storage` SET `value` = CASE `id`";
  for (std::size_t i = 0; i < rows; ++i) sql += " WHEN ? THEN ?";
  sql += " END WHERE `id` IN (";
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "?" : ",?";
  return sql + ")";
}

}  // namespace kvstore::rekey
