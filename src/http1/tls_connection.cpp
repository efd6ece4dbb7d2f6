/*
 * Wraps an accepted TCP socket in an Asio TLS stream and serves it through ServeStream,
 * instantiated here for that stream type.
 */
#include "http1/tls_connection.h"

#include <string>
#include <utility>

#include "http1/tls_stream_ops.h"

namespace kvstore::http1 {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<TcpSocket>;

template asio::awaitable<void> ServeStream<TlsStream>(TlsStream, std::string, const RequestHandler&,
                                                      const ConnectionOptions&,
                                                      ConnectionRegistry&);

// Being a coroutine, it keeps its tls parameter in the frame until ServeStream completes; handler,
// options and registry are references and must outlive it.
asio::awaitable<void> ServeTlsConnection(TcpSocket socket, std::shared_ptr<const TlsContext> tls,
                                         const RequestHandler& handler,
                                         const ConnectionOptions& options,
                                         ConnectionRegistry& registry) {
  std::string peer = RemoteText(socket);
  co_await ServeStream(TlsStream(std::move(socket), tls->native()), std::move(peer), handler,
                       options, registry);
}

}  // namespace kvstore::http1
