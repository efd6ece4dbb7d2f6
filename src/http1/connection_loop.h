#pragma once

// The connection's loop over any stream with Asio's AsyncReadStream interface and a synchronous
// write_some; included only by the files that instantiate it.

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http1/answer.h"
#include "http1/request_arena.h"
#include "http1/request_parser.h"
#include "http1/request_state.h"
#include "http1/serve_connection.h"
#include "log/log.h"

namespace kvstore::http1::connection_loop {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Room for the next read: what the buffer has spare, within bounds that keep reads few and the
// buffer small.
inline asio::mutable_buffer ReadRoom(beast::flat_buffer& buffer) {
  constexpr std::size_t kMinRead = 512;
  constexpr std::size_t kMaxRead = 64 * 1024;
  return buffer.prepare(std::clamp(buffer.capacity() - buffer.size(), kMinRead, kMaxRead));
}

// What differs between streams. The default fits Beast's test stream; TCP below.
template <class Stream>
struct StreamOps {
  static void Open(Stream&) {}
  // Writes what the stream takes now, without waiting; returns how much that was.
  static std::size_t TryWrite(Stream& stream, asio::const_buffer bytes,
                              boost::system::error_code& ec) {
    return stream.write_some(bytes, ec);
  }
  static void ShutdownSend(Stream&) {}
  static void Close(Stream& stream) { stream.close(); }
};

template <>
struct StreamOps<TcpSocket> {
  using Socket = TcpSocket;
  static void Open(Socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
  }
  // An answer almost always fits the socket buffer: sending it at once spares the event loop a
  // round trip per request.
  static std::size_t TryWrite(Socket& socket, asio::const_buffer bytes,
                              boost::system::error_code& ec) {
    const std::size_t sent = socket.write_some(bytes, ec);
    if (ec != asio::error::would_block) return sent;
    ec.clear();
    return 0;
  }
  static void ShutdownSend(Socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
  }
  static void Close(Socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
    socket.close(ec);
  }
};

// Reads until the parser has the header (`whole` false) or the whole request, parsing buffered
// bytes first, with the errors Beast's own reads give. Reading the stream directly spares each
// request Beast's composed-operation layers and their executor copies.
template <class Stream>
asio::awaitable<boost::system::error_code> ReadRequest(Stream& stream, beast::flat_buffer& buffer,
                                                       RequestParser& parser, bool whole) {
  namespace bhttp = beast::http;
  const auto finished = [&parser, whole] {
    return whole ? parser.is_done() : parser.is_header_done();
  };
  boost::system::error_code ec;
  if (buffer.size() != 0) {
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec && ec != bhttp::error::need_more) co_return ec;
  }
  while (!finished()) {
    auto [read_ec, n] = co_await stream.async_read_some(ReadRoom(buffer), kTuple);
    buffer.commit(n);
    if (read_ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec.clear();
      parser.put_eof(ec);
      co_return ec;
    }
    if (read_ec) co_return read_ec;
    ec.clear();
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec && ec != bhttp::error::need_more) co_return ec;
  }
  co_return boost::system::error_code();
}

template <class Stream>
asio::awaitable<void> Drain(Stream& stream) {
  char sink[4096];
  std::size_t drained = 0;
  while (drained < kHeaderLimit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
    drained += n;
  }
}

// After an error answer the client may still be sending; reading a little of it before closing
// keeps the kernel from resetting the connection before the answer has been read. The read and
// the deadline race inside this frame, and the race ends only when both have completed, so
// neither can complete into a stream or timer that is gone.
template <class Stream>
asio::awaitable<void> CloseAfterError(Stream& stream, int status, const RequestHead& head,
                                      std::chrono::milliseconds drain_timeout) {
  using namespace asio::experimental::awaitable_operators;
  const std::string answer = ErrorAnswer(status, head.method == "HEAD");
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(answer), kTuple);
  if (write_ec) co_return;
  StreamOps<Stream>::ShutdownSend(stream);
  asio::steady_timer deadline(co_await asio::this_coro::executor, drain_timeout);
  co_await (Drain(stream) || deadline.async_wait(kTuple));
}

// A request that could not be read is answered before the connection closes when the failure is
// the client's (a head or body too large, malformed framing); a stream that ended or failed is not.
template <class Stream>
asio::awaitable<void> AnswerReadFailure(Stream& stream, const boost::system::error_code& ec,
                                        const RequestHead& head,
                                        std::chrono::milliseconds drain_timeout) {
  if (const int status = ReadFailureStatus(ec)) {
    co_await CloseAfterError(stream, status, head, drain_timeout);
  }
}

// Serves the request whose bytes `state` has or is about to read; false when the connection is
// to be closed.
template <class Stream>
asio::awaitable<bool> ServeRequest(Stream& stream, RequestState& state, const std::string& peer,
                                   const RequestHandler& handler, const ConnectionOptions& options,
                                   ConnectionRegistry::Guard& guard) {
  RequestHead& head = state.head;
  // The previous request's context is done with the arena's views.
  state.arena.Reset();
  head.remote_address = peer;
  RequestParser parser(state.arena, head, state.body);
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options.max_body_bytes);
  const boost::system::error_code header_ec =
      co_await ReadRequest(stream, state.buffer, parser, false);
  if (header_ec) {
    co_await AnswerReadFailure(stream, header_ec, head, options.drain_timeout);
    co_return false;
  }
  guard.Busy();
  if (parser.ExpectsContinue()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
    if (ec) co_return false;
  }
  if (!parser.is_done()) {
    parser.eager(true);
    const boost::system::error_code body_ec =
        co_await ReadRequest(stream, state.buffer, parser, true);
    if (body_ec) {
      co_await AnswerReadFailure(stream, body_ec, head, options.drain_timeout);
      co_return false;
    }
  }

  bool keep_alive = parser.keep_alive();
  state.response.Reset();
  if (!co_await handler.Serve(head, state.body, state.response)) {
    co_await CloseAfterError(stream, 400, head, options.drain_timeout);
    co_return false;
  }
  keep_alive = keep_alive && guard.KeepAlive();
  std::string& out = state.out;
  SerialiseAnswer(out, state.response, head.method == "HEAD", keep_alive, head.version);
  // Only what the stream did not take at once waits for it to take more.
  boost::system::error_code send_ec;
  const std::size_t sent = StreamOps<Stream>::TryWrite(stream, asio::buffer(out), send_ec);
  if (send_ec) co_return false;
  if (sent < out.size()) {
    auto [write_ec, written] = co_await asio::async_write(
        stream, asio::buffer(std::string_view(out).substr(sent)), kTuple);
    if (write_ec) co_return false;
  }
  co_return keep_alive;
}

// The request after request loop. Between requests a connection gives its request state back and
// waits for the next bytes in this frame alone, reading them into a small buffer of its own (the
// frames of the last request's coroutines are gone by then); the state is taken again when bytes
// arrive. Bytes of the next request read with the last one are served with the same state.
template <class Stream>
asio::awaitable<void> Serve(Stream& stream, const std::string& peer,
                            const RequestHandler& handler, const ConnectionOptions& options,
                            ConnectionRegistry::Guard& guard) {
  // A request of usual size arrives in this one read; the rest of a larger one is read into the
  // state's buffer.
  std::array<char, 1024> first;
  HeldRequestState state;
  for (;;) {
    if (!guard.Idle()) co_return;
    if (!state) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(first), kTuple);
      if (ec) co_return;
      state = TakeRequestState();
      state->buffer.commit(asio::buffer_copy(state->buffer.prepare(n), asio::buffer(first, n)));
    }
    if (!co_await ServeRequest(stream, *state, peer, handler, options, guard)) co_return;
    if (state->buffer.size() == 0) state.reset();
  }
}

}  // namespace kvstore::http1::connection_loop

namespace kvstore::http1 {

template <class Stream>
boost::asio::awaitable<void> ServeStream(Stream stream, std::string peer,
                                         const RequestHandler& handler, ConnectionOptions options,
                                         ConnectionRegistry& registry) {
  using Ops = connection_loop::StreamOps<Stream>;
  Ops::Open(stream);
  // The handler has its own recovery; what reaches here (a failed allocation, a fault in this
  // layer) ends this connection only, and is told once.
  try {
    // The stop closes the stream through the guard, on this connection's executor.
    ConnectionRegistry::Guard guard(registry, stream.get_executor(),
                                    [&stream] { Ops::Close(stream); });
    bool ready = true;
    // A stream that begins with a handshake waits in it as an idle connection does: the stop
    // closes it.
    if constexpr (requires { Ops::Handshake(stream, options); }) {
      ready = guard.Idle();
      if (ready) ready = co_await Ops::Handshake(stream, options);
    }
    if (ready) co_await connection_loop::Serve(stream, peer, handler, options, guard);
  } catch (const std::exception& e) {
    log::Error("connection closed after an unexpected failure",
               {{"peer", peer}, {"error", e.what()}});
  } catch (...) {
    log::Error("connection closed after an unexpected failure",
               {{"peer", peer}, {"error", "unknown exception"}});
  }
  Ops::Close(stream);
}

}  // namespace kvstore::http1
