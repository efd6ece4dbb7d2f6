#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_registry.h"
#include "http/engine.h"

namespace kvstore::http {

// Serves one connection until the peer closes it, keep-alive ends or a request cannot be read:
// read a request (header limit 1 MiB -> 431, body over `max_body_bytes` -> 413, malformed -> 400,
// those three closing the connection), let the engine handle it, write the answer with one write.
// The connection is in `registry` while it lives, idle while it waits for a request's header.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Engine& engine, std::size_t max_body_bytes,
                                             ConnectionRegistry& registry);

}  // namespace kvstore::http
