/*
 * Starts a plain TCP connection by taking the peer's address as text and handing the socket to
 * ServeStream, which is instantiated here for TcpSocket.
 */
#include "http1/serve_connection.h"

#include <utility>

#include "http1/connection_loop.h"

namespace kvstore::http1 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string RemoteText(const TcpSocket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  // A peer that has already disconnected ends here, giving an empty text instead of an exception.
  if (ec) return {};
  asio::ip::address address = peer.address();
  // A dual-stack socket reports an IPv4 client in the form ::ffff:127.0.0.1.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

template asio::awaitable<void> ServeStream<TcpSocket>(TcpSocket, std::string, const RequestHandler&,
                                                      const ConnectionOptions&,
                                                      ConnectionRegistry&);

// Not a coroutine itself: an idle connection holds one coroutine frame fewer (about 450 bytes).
asio::awaitable<void> ServeConnection(TcpSocket socket, const RequestHandler& handler,
                                      const ConnectionOptions& options,
                                      ConnectionRegistry& registry) {
  // Needs its own statement before the move: arguments of one call are evaluated in unspecified
  // order.
  std::string peer = RemoteText(socket);
  return ServeStream(std::move(socket), std::move(peer), handler, options, registry);
}

}  // namespace kvstore::http1
