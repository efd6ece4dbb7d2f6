#pragma once

#include "config/config.h"
#include "dao/dao.h"

namespace kvstore::server {

// The store handle and the configuration, set once by StartServer before the first request and
// only read afterwards (by the endpoints).
extern const dao::Dao* d;
extern const config::Config* conf;

// Builds the HTTP server (chain, routes, cross-origin policy) and serves on conf.server.listen.
// Returns only when the listener cannot be opened or fails, after logging
// "http server run error: <reason>".
void StartServer(const dao::Dao& dao, const config::Config& config);

}  // namespace kvstore::server
