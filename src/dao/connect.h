#pragma once

#include "config/config.h"
#include "mysql/connection.h"

namespace kvstore::dao {

// The connection settings of the `[mysql]` table, as the service and the maintenance command
// both connect: an empty host is "localhost" (Connector/C would take MYSQL_HOST from the
// environment instead of the file).
mysql::ConnectOptions ConnectOptionsFor(const config::MysqlConfig& mysql);

}  // namespace kvstore::dao
