#pragma once

#include <boost/asio/thread_pool.hpp>

#include "base/result.h"
#include "dao/dao.h"
#include "http/engine.h"
#include "util/aes.h"

namespace kvstore::server {

// Declares the service's global chain on `engine`, then registers the storage routes under
// /api/v1/storage. The endpoints read and write through `dao` and keep values under `aesKey`;
// the recovery member symbolises stack traces on `trace_pool`. All three must outlive the
// engine. Fails when the engine already has routes.
Status initRouter(http::Engine& engine, const dao::Dao& dao, const util::AesKey& aesKey,
                  boost::asio::thread_pool& trace_pool);

}  // namespace kvstore::server
