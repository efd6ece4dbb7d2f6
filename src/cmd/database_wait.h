#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "config/config.h"
#include "dao/dao.h"

namespace kvstore::cmd {

// How long start-up goes on trying a database that cannot be reached: the environment variable
// KVSTORE_DATABASE_WAIT, whole seconds from 0 to a year; unset, empty or 0 is not at all. Any
// other value is an error naming the variable, and start-up stops on it.
Result<std::chrono::seconds> DatabaseWaitFromEnvironment();

// dao::New, tried again while the database cannot be reached (mysql::IsUnreachable) until `wait`
// has passed since the first attempt, 1 s after a failure at first and twice as long each time
// up to 30 s. Every failed attempt that another follows writes one error line. Any other error,
// or the last one, is returned as it came.
Result<std::unique_ptr<dao::Dao>> OpenDatabase(std::shared_ptr<const config::Config> config,
                                               std::chrono::seconds wait);

}  // namespace kvstore::cmd
