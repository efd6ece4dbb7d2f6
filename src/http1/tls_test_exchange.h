#pragma once

#include <string>
#include <string_view>

#include <boost/beast/_experimental/test/fail_count.hpp>

#include "http1/connection_registry.h"
#include "http1/request_handler.h"
#include "http1/serve_connection.h"

namespace kvstore::http1::testing {

// One connection over TLS without a socket: a client completes the handshake (ALPN "http/1.1")
// with the connection over Beast's test stream, writes `input`, sends close_notify and reads until
// the connection closes. Yields the plain text the client read. With `fails` the server side's
// n-th operation fails, the handshake's included.
std::string ExchangeOverTls(std::string_view input, const std::string& peer,
                            const RequestHandler& handler, ConnectionOptions options,
                            ConnectionRegistry& registry,
                            boost::beast::test::fail_count* fails = nullptr);

}  // namespace kvstore::http1::testing
