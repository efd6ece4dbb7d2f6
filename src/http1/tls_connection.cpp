#include "http1/tls_connection.h"

#include <string>
#include <utility>

#include "http1/tls_stream_ops.h"

namespace kvstore::http1 {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<TcpSocket>;

template asio::awaitable<void> ServeStream<TlsStream>(TlsStream, std::string, const RequestHandler&,
                                                      ConnectionOptions, ConnectionRegistry&);

asio::awaitable<void> ServeTlsConnection(TcpSocket socket, std::shared_ptr<const TlsContext> tls,
                                         const RequestHandler& handler, std::size_t max_body_bytes,
                                         ConnectionRegistry& registry) {
  std::string peer = RemoteText(socket);
  co_await ServeStream(TlsStream(std::move(socket), tls->native()), std::move(peer), handler,
                       ConnectionOptions{.max_body_bytes = max_body_bytes}, registry);
}

}  // namespace kvstore::http1
