#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request_context.h"

namespace kvstore::server {

// The three storage endpoints. They run after the token check, read the caller's identity from
// the context entries it set, and answer every request with status 200 and a KVResponse. Store
// errors are logged ("get value error" / "set value error") and answered with the failure body.
// Database calls run on the request's own I/O thread, which goes on serving other connections
// while they wait for the server.
boost::asio::awaitable<void> get(http::RequestContext& c);
boost::asio::awaitable<void> set(http::RequestContext& c);
boost::asio::awaitable<void> del(http::RequestContext& c);

}  // namespace kvstore::server
