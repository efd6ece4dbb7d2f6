/*
 * Turns the server's version text into the migration's switches: "5.5.62" loses fractional
 * seconds, while "5.5.68-MariaDB" returns early and keeps them.
 */
#include "dao/dialect.h"

namespace kvstore::dao {

Dialect DialectOf(std::string_view version) {
  Dialect dialect;
  if (version.find("MariaDB") != std::string_view::npos) {
    dialect.mariadb = true;
    return dialect;
  }
  if (version.starts_with("5.") && !version.starts_with("5.6.") && !version.starts_with("5.7.")) {
    dialect.fractional_seconds = false;
  }
  return dialect;
}

}  // namespace kvstore::dao
