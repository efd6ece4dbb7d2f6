#pragma once

#include <boost/asio/awaitable.hpp>

#include "dao/dao.h"
#include "http/blocking.h"
#include "http/request_context.h"

namespace kvstore::server {

// The three storage endpoints. They run after the token check, read the caller's identity from
// the context entries it set, and answer every request with status 200 and a KVResponse. Store
// errors are logged ("get value error" / "set value error") and answered with the failure body;
// calls to `dao` run on `workers`, never on the I/O thread.
boost::asio::awaitable<void> get(const dao::Dao& dao, http::BlockingWorkers& workers,
                                 http::RequestContext& c);
boost::asio::awaitable<void> set(const dao::Dao& dao, http::BlockingWorkers& workers,
                                 http::RequestContext& c);
boost::asio::awaitable<void> del(const dao::Dao& dao, http::BlockingWorkers& workers,
                                 http::RequestContext& c);

}  // namespace kvstore::server
