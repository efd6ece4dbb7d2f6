#pragma once

#include <boost/asio/awaitable.hpp>

#include "dao/dao.h"
#include "http/request_context.h"
#include "util/aes.h"

namespace kvstore::server {

// The three storage endpoints. They run after the token check, read the caller's identity from
// the context entries it set, and answer every request with status 200 and a KVResponse. Store
// errors are logged ("get value error" / "set value error") and answered with the failure body.
// Database calls run on the request's own I/O thread, which goes on serving other connections
// while they wait for the server. They read and write through `dao`, and encrypt and decrypt
// values under `aesKey`.
boost::asio::awaitable<void> get(const dao::Dao& dao, const util::AesKey& aesKey,
                                 http::RequestContext& c);
boost::asio::awaitable<void> set(const dao::Dao& dao, const util::AesKey& aesKey,
                                 http::RequestContext& c);
boost::asio::awaitable<void> del(const dao::Dao& dao, const util::AesKey& aesKey,
                                 http::RequestContext& c);

}  // namespace kvstore::server
