#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http1/connection_registry.h"
#include "http1/request_handler.h"

namespace kvstore::http1 {

struct ConnectionOptions {
  // Largest request body; a bigger one is answered 413.
  std::size_t max_body_bytes = 1 << 20;
  // After an error answer, how long what the client still sends is read before closing.
  std::chrono::milliseconds drain_timeout{2000};
  // How long a connection may take over a request's head, over each read of a body, waiting
  // between requests and over an answer the stream did not take at once, before it is closed
  // without an answer; zero: without a limit.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // On a TLS stream, how long the client gets to complete its handshake.
  std::chrono::milliseconds handshake_timeout{60000};
};

// Serves one connection until the peer closes it, keep-alive ends, a time-out of `options`
// expires or a request cannot be read: read a request (request line and header fields at most
// 1 MiB -> 431, body over `max_body_bytes` -> 413, malformed or ambiguous framing -> 400, those
// three closing the connection and told to the handler), let `handler` answer it, write the
// answer with one write. `peer` is the client's
// address as the access log and the application log show it; `options` must outlive the
// connection. The connection is in `registry`
// while it lives, idle while it waits for a request's header.
//
// Nothing escapes the coroutine: a failure outside the handler (which has its own recovery) is
// logged once at error level with the peer address, and the connection is closed.
//
// Defined in http1/connection_loop.h; instantiated for tcp::socket (serve_connection.cpp), a TLS
// stream over it (tls_connection.cpp) and for Beast's test stream, plain and under TLS (the
// kvstore_http1_test_stream library, for tests and fuzzing).
template <class Stream>
boost::asio::awaitable<void> ServeStream(Stream stream, std::string peer,
                                         const RequestHandler& handler,
                                         const ConnectionOptions& options,
                                         ConnectionRegistry& registry);

// A served TCP connection's socket, typed with its event loop's own executor so that its reads
// and writes skip the type-erased executor (what the acceptor yields for a loop).
using TcpSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The peer's address of a connection as the logs show it (IPv4-mapped IPv6 shown as IPv4); empty
// when the socket has none.
std::string RemoteText(const TcpSocket& socket);

// A TCP connection: the peer is the socket's remote address (IPv4-mapped IPv6 shown as IPv4).
boost::asio::awaitable<void> ServeConnection(TcpSocket socket, const RequestHandler& handler,
                                             const ConnectionOptions& options,
                                             ConnectionRegistry& registry);

}  // namespace kvstore::http1
