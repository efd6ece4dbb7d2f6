/*
 * Passes the settings by position, so they must stay in the order ConnectOptions takes them; the
 * casts are explicit because braces refuse narrowing.
 */
#include "dao/connect.h"

namespace kvstore::dao {

mysql::ConnectOptions ConnectOptionsFor(const config::MysqlConfig& m) {
  return {m.host.empty() ? "localhost" : m.host,
          static_cast<unsigned>(m.port),
          m.user,
          m.password,
          m.database,
          m.causal_reads,
          static_cast<unsigned>(m.connect_timeout),
          static_cast<unsigned>(m.read_timeout),
          static_cast<unsigned>(m.write_timeout)};
}

}  // namespace kvstore::dao
