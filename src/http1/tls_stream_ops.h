#pragma once

// The connection loop over a TLS stream: the handshake before the first request, within its
// time-out, and close_notify sent before every close. Included only by the files that instantiate
// ServeStream for a TLS stream (the service's TCP connections and, for tests and fuzzing, Beast's
// test stream).

#include <chrono>
#include <type_traits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/ssl.h>

#include "http1/connection_loop.h"

namespace kvstore::http1::connection_loop {

template <class Next>
struct StreamOps<asio::ssl::stream<Next>> {
  using Stream = asio::ssl::stream<Next>;
  static constexpr bool kTcp = std::is_same_v<Next, TcpSocket>;
  // Bytes of a next request may already sit decrypted in the TLS layer, where the socket's
  // readiness does not show them: the connection reads with its request state in hand.
  static constexpr bool kWaitsForReadability = false;

  static void Open(Stream& stream) {
    if constexpr (kTcp) {
      boost::system::error_code ec;
      stream.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
      // The close below writes close_notify without waiting: a full socket buffer drops it
      // rather than holding the event loop.
      stream.next_layer().non_blocking(true, ec);
    }
  }

  // A client that never finishes its handshake holds a descriptor until the time-out; one that
  // fails it (plain text on this port, a protocol or cipher in common with none) is closed.
  // The handshake and its deadline race inside this frame, and the race ends only when both have
  // completed. The deadline closes the stream itself rather than cancel the handshake, which not
  // every stream beneath it can.
  static asio::awaitable<bool> Handshake(Stream& stream, const ConnectionOptions& options) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, options.handshake_timeout);
    const auto done = co_await (stream.async_handshake(asio::ssl::stream_base::server, kTuple) ||
                                CloseAt(deadline, stream));
    co_return done.index() == 0 && !std::get<0>(std::get<0>(done));
  }

  // Written by the record layer, which may take several socket writes: the loop's asynchronous
  // write does it.
  static std::size_t TryWrite(Stream&, asio::const_buffer, boost::system::error_code& ec) {
    ec.clear();
    return 0;
  }

  static void ShutdownSend(Stream& stream) {
    SendCloseNotify(stream);
    StreamOps<Next>::ShutdownSend(stream.next_layer());
  }

  static void Close(Stream& stream) {
    SendCloseNotify(stream);
    StreamOps<Next>::Close(stream.next_layer());
  }

 private:
  static asio::awaitable<void> CloseAt(asio::steady_timer& deadline, Stream& stream) {
    auto [ec] = co_await deadline.async_wait(kTuple);
    if (!ec) StreamOps<Next>::Close(stream.next_layer());
  }

  // Once, and only after a handshake: the peer learns that the answers it has are all there are.
  // Marked as if the peer's close_notify had come, OpenSSL sends its own and returns at once,
  // without a read that the peer might never answer.
  static void SendCloseNotify(Stream& stream) {
    SSL* ssl = stream.native_handle();
    if (!SSL_is_init_finished(ssl) || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0) return;
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    boost::system::error_code ec;
    stream.shutdown(ec);
  }
};

}  // namespace kvstore::http1::connection_loop
