#pragma once

#include <boost/asio/thread_pool.hpp>

#include "base/result.h"
#include "config/config.h"
#include "dao/dao.h"
#include "http/engine.h"
#include "util/aes.h"
#include "util/token_keys.h"

namespace kvstore::server {

// Declares the service's global chain on `engine`, then registers the storage routes under
// /api/v1/storage. The endpoints read and write through `dao` and keep values under `aesKey`;
// the token check verifies with the set `token_keys` holds; the recovery member symbolises stack
// traces on `trace_pool`. All four must outlive the engine. The cross-origin list and the limits
// come from `config` (checked settings), read while the chain is made. Fails when the engine
// already has routes.
Status initRouter(http::Engine& engine, const dao::Dao& dao, const util::AesKey& aesKey,
                  const util::TokenKeyHolder& token_keys, boost::asio::thread_pool& trace_pool,
                  const config::Config& config);

}  // namespace kvstore::server
