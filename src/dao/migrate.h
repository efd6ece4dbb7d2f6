#pragma once

#include "base/result.h"
#include "dao/dialect.h"
#include "mysql/connection.h"

namespace kvstore::dao {

// Brings `kv_storage` in line with the declared table on `conn`: creates it when absent, else
// adds missing columns, redefines differing ones and creates missing indexes. No transaction:
// statements already run stay in effect when a later one fails. A redefinition that would cut
// stored text short on a server that truncates instead of refusing fails instead.
Status Migrate(mysql::Connection& conn, const Dialect& dialect);

}  // namespace kvstore::dao
