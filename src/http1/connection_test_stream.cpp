// The connection over Beast's in-memory test stream, for tests and fuzz targets: bytes in and out
// without a socket, and a fail count that fails the n-th operation.
#include <boost/beast/_experimental/test/stream.hpp>

#include "http1/connection_loop.h"

namespace kvstore::http1 {

template boost::asio::awaitable<void> ServeStream<boost::beast::test::stream>(
    boost::beast::test::stream, std::string, const RequestHandler&, const ConnectionOptions&,
    ConnectionRegistry&);

}  // namespace kvstore::http1
