/*
 * Runs one HTTP exchange over TLS within a single thread, for tests. ExchangeOverTls joins two
 * in-memory streams, spawns the server's connection loop on one end and Client on the other, and
 * runs their shared event loop until no work is left. Both TLS contexts are made at first use and
 * kept for later exchanges, so the test certificate is made once.
 */
#include "http1/tls_test_exchange.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http1/test_certificate.h"
#include "http1/tls_context.h"
#include "http1/tls_stream_ops.h"

namespace kvstore::http1 {

using TestTlsStream = boost::asio::ssl::stream<boost::beast::test::stream>;

// The test stream is no TcpSocket, so kTcp is false in this instantiation and StreamOps' Open sets
// no socket options.
template boost::asio::awaitable<void> ServeStream<TestTlsStream>(TestTlsStream, std::string,
                                                                 const RequestHandler&,
                                                                 const ConnectionOptions&,
                                                                 ConnectionRegistry&);

namespace testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The empty TlsFiles leaves the default names, which only errors use. A failure aborts, as callers
// get a reference and have no error to look at.
const TlsContext& ServerTls() {
  static const std::shared_ptr<const TlsContext> tls = [] {
    const TestCertificate made = MakeTestCertificate();
    auto loaded = TlsContext::FromPem(made.certificate, made.key, {});
    if (!loaded) std::abort();
    return std::move(*loaded);
  }();
  return *tls;
}

// Never deleted, so it stays valid through the process's exit. With verify_none the client needs
// no issuer for the test certificate.
ssl::context& ClientTls() {
  static ssl::context* tls = [] {
    auto* context = new ssl::context(ssl::context::tls_client);
    context->set_verify_mode(ssl::verify_none);
    static constexpr unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context->native_handle(), kAlpn, sizeof kAlpn - 1);
    return context;
  }();
  return *tls;
}

asio::awaitable<void> Client(TestTlsStream& client, std::string_view input, std::string& out) {
  auto [handshake_ec] = co_await client.async_handshake(ssl::stream_base::client, kTuple);
  if (handshake_ec) co_return;
  auto [write_ec, written] = co_await asio::async_write(client, asio::buffer(input), kTuple);
  if (write_ec) co_return;
  // close_notify now, as a client that has sent all it will: marked as if the server's had come,
  // OpenSSL sends it without waiting for an answer, and unmarked the stream reads on.
  SSL* native = client.native_handle();
  SSL_set_shutdown(native, SSL_RECEIVED_SHUTDOWN);
  boost::system::error_code ec;
  client.shutdown(ec);
  // This assigns the whole state, which drops the received flag. Were it still set, the first read
  // would report the end of the stream and out would stay empty.
  SSL_set_shutdown(native, SSL_SENT_SHUTDOWN);
  for (;;) {
    char chunk[4096];
    auto [read_ec, n] = co_await client.async_read_some(asio::buffer(chunk), kTuple);
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept.
    out.append(chunk, n);
    if (read_ec) co_return;
  }
}

}  // namespace

std::string ExchangeOverTls(std::string_view input, const std::string& peer,
                            const RequestHandler& handler, ConnectionOptions options,
                            ConnectionRegistry& registry, boost::beast::test::fail_count* fails) {
  // Declared before the streams and so destroyed after them, as they use its executor.
  asio::io_context loop;
  boost::beast::test::stream client_end(loop.get_executor());
  boost::beast::test::stream server_end = fails != nullptr
                                              ? boost::beast::test::stream(loop, *fails)
                                              : boost::beast::test::stream(loop.get_executor());
  client_end.connect(server_end);
  TestTlsStream client(std::move(client_end), ClientTls());
  asio::co_spawn(loop,
                 ServeStream(TestTlsStream(std::move(server_end), ServerTls().native()), peer,
                             handler, options, registry),
                 asio::detached);
  std::string out;
  // Client holds references to client and out, so both stay in this frame while the loop runs.
  asio::co_spawn(loop, Client(client, input, out), asio::detached);
  loop.run();
  return out;
}

}  // namespace testing
}  // namespace kvstore::http1
