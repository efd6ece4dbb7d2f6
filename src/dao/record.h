#pragma once

#include <span>
#include <string>

#include "base/result.h"
#include "model/db.h"
#include "mysql/connection.h"

namespace kvstore::dao {

// Fills `record` from a result row, matching columns to fields by name; columns the record does
// not have are ignored. Fails on a value that does not fit its field. The row's texts are moved
// into the record.
Status ScanRecord(std::span<const std::string> columns, mysql::Row&& row,
                  model::KVStorage& record);

}  // namespace kvstore::dao
