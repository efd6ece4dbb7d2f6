#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http1/connection_registry.h"
#include "http1/request_handler.h"
#include "http1/serve_connection.h"
#include "http1/tls_context.h"

namespace kvstore::http1 {

// A TCP connection of a TLS listener: the handshake under `tls` (which the connection keeps for
// its life), then the connection as ServeConnection serves it, over the TLS stream. The peer is
// the socket's remote address.
boost::asio::awaitable<void> ServeTlsConnection(TcpSocket socket,
                                                std::shared_ptr<const TlsContext> tls,
                                                const RequestHandler& handler,
                                                const ConnectionOptions& options,
                                                ConnectionRegistry& registry);

}  // namespace kvstore::http1
