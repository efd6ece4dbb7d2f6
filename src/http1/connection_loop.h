#pragma once

// The connection's loop over any stream with Asio's AsyncReadStream interface and a synchronous
// write_some; included only by the files that instantiate it.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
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
#include "log/escaped.h"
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
  // Whether a connection can wait for its next request's bytes without a buffer to read them into.
  static constexpr bool kWaitsForReadability = false;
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
  static constexpr bool kWaitsForReadability = true;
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
// request Beast's composed-operation layers and their executor copies. The head's deadline starts
// with its first byte unless `head_deadline_set`; each read of the body has its own.
template <class Stream>
asio::awaitable<boost::system::error_code> ReadRequest(Stream& stream, beast::flat_buffer& buffer,
                                                       RequestParser& parser, bool whole,
                                                       const ConnectionOptions& options,
                                                       ConnectionRegistry::Guard& guard,
                                                       bool head_deadline_set) {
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
    if (whole) {
      guard.SetDeadline(options.body_timeout);
    } else if (!head_deadline_set && parser.got_some()) {
      guard.SetDeadline(options.header_timeout);
      head_deadline_set = true;
    }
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

// The connection's own answer to a request no handler answered; the handler hears of it. After
// the answer the client may still be sending; reading a little of it before closing keeps the
// kernel from resetting the connection before the answer has been read. The read and the
// deadline race inside this frame, and the race ends only when both have completed, so neither
// can complete into a stream or timer that is gone.
template <class Stream>
asio::awaitable<void> CloseAfterError(Stream& stream, int status, const RequestHead& head,
                                      const RequestHandler& handler,
                                      const ConnectionOptions& options,
                                      ConnectionRegistry::Guard& guard) {
  using namespace asio::experimental::awaitable_operators;
  handler.Refused(status);
  const std::string answer = ErrorAnswer(status, head.method == "HEAD");
  guard.SetDeadline(options.write_timeout);
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(answer), kTuple);
  if (write_ec) co_return;
  StreamOps<Stream>::ShutdownSend(stream);
  asio::steady_timer deadline(co_await asio::this_coro::executor, options.drain_timeout);
  co_await (Drain(stream) || deadline.async_wait(kTuple));
}

// A request that could not be read is answered before the connection closes when the failure is
// the client's (a head or body too large, malformed framing); a stream that ended, failed or
// timed out is not.
template <class Stream>
asio::awaitable<void> AnswerReadFailure(Stream& stream, const boost::system::error_code& ec,
                                        const RequestHead& head, const RequestHandler& handler,
                                        const ConnectionOptions& options,
                                        ConnectionRegistry::Guard& guard) {
  if (const int status = ReadFailureStatus(ec)) {
    co_await CloseAfterError(stream, status, head, handler, options, guard);
  }
}

// Serves the request whose bytes `state` has or is about to read; false when the connection is
// to be closed.
template <class Stream>
asio::awaitable<bool> ServeRequest(Stream& stream, RequestState& state, const std::string& peer,
                                   const RequestHandler& handler, const ConnectionOptions& options,
                                   ConnectionRegistry::Guard& guard, bool head_deadline_set) {
  RequestHead& head = state.head;
  // The previous request's context is done with the arena's views.
  state.arena.Reset();
  head.remote_address = peer;
  RequestParser parser(state.arena, head, state.body);
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options.max_body_bytes);
  const boost::system::error_code header_ec =
      co_await ReadRequest(stream, state.buffer, parser, false, options, guard, head_deadline_set);
  if (header_ec) {
    co_await AnswerReadFailure(stream, header_ec, head, handler, options, guard);
    co_return false;
  }
  guard.Busy();
  if (parser.ExpectsContinue()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    guard.SetDeadline(options.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
    if (ec) co_return false;
  }
  if (!parser.is_done()) {
    parser.eager(true);
    const boost::system::error_code body_ec =
        co_await ReadRequest(stream, state.buffer, parser, true, options, guard, true);
    if (body_ec) {
      co_await AnswerReadFailure(stream, body_ec, head, handler, options, guard);
      co_return false;
    }
  }

  guard.ClearDeadline();
  bool keep_alive = parser.keep_alive();
  state.response.Reset();
  if (!co_await handler.Serve(head, state.body, state.response)) {
    co_await CloseAfterError(stream, 400, head, handler, options, guard);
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
    guard.SetDeadline(options.write_timeout);
    auto [write_ec, written] = co_await asio::async_write(
        stream, asio::buffer(std::string_view(out).substr(sent)), kTuple);
    if (write_ec) co_return false;
  }
  co_return keep_alive;
}

// One connection and what serving it needs, on the heap so that a connection waiting for a
// request can do so without a coroutine frame. Made and destroyed on the stream's executor; the
// stream is closed when it goes.
template <class Stream>
struct Connection {
  Connection(Stream s, std::string p, const RequestHandler& h, const ConnectionOptions& o,
             ConnectionRegistry& registry)
      : stream(std::move(s)),
        peer(std::move(p)),
        handler(h),
        options(o),
        // The stop and the deadlines close the stream through the guard, on its executor.
        guard(registry, stream.get_executor(), [this] { StreamOps<Stream>::Close(stream); }) {}
  ~Connection() { StreamOps<Stream>::Close(stream); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Stream stream;
  std::string peer;
  const RequestHandler& handler;
  const ConnectionOptions& options;
  ConnectionRegistry::Guard guard;
  HeldRequestState state;
  WaitingStateSlot slot;
  // The next request's head is timed from the connection's start, not from its first byte.
  bool head_deadline_set = true;
};

template <class Stream>
asio::awaitable<void> Serve(std::unique_ptr<Connection<Stream>> c);

// Waits until the stream is readable, holding nothing but the connection, then serves on in a
// coroutine of its own. The wait owns the connection: closing the stream (the stop, a deadline)
// ends the wait and with it the connection.
template <class Stream>
void AwaitRequest(std::unique_ptr<Connection<Stream>> c) {
  Stream& stream = c->stream;
  stream.async_wait(
      Stream::wait_read, [c = std::move(c)](const boost::system::error_code& ec) mutable {
        if (ec) return;
        c->state = TakeRequestState();
        const auto executor = c->stream.get_executor();
        asio::co_spawn(executor, Serve(std::move(c)),
                       [](std::exception_ptr e) { log::LogEscaped("connection failed", e); });
      });
}

// The request after request loop. A connection that has answered waits for its next request
// with its request state in hand if the thread lets it keep one (the read then waits, which costs
// no system call of its own), else with none (AwaitRequest, when the stream can wait so). Bytes
// of the next request read with the last one are served with the same state.
//
// Deadlines: a new connection's first request must bring its whole head within the header
// time-out; between requests the idle time-out runs until the next request's first byte, then
// the header time-out for the rest of its head; each read of a body has the body time-out, and
// writing what the stream did not take at once the write time-out. The handler has none.
//
// The handler has its own recovery; what reaches here (a failed allocation, a fault in this
// layer) ends this connection only, and is told once.
template <class Stream>
asio::awaitable<void> Serve(std::unique_ptr<Connection<Stream>> c) {
  try {
    for (;;) {
      if (!c->guard.Idle()) co_return;
      if (!c->state) {
        if constexpr (StreamOps<Stream>::kWaitsForReadability) {
          AwaitRequest(std::move(c));
          co_return;
        }
        c->state = TakeRequestState();
      }
      if (!co_await ServeRequest(c->stream, *c->state, c->peer, c->handler, c->options, c->guard,
                                 c->head_deadline_set)) {
        co_return;
      }
      c->guard.SetDeadline(c->options.idle_timeout);
      c->head_deadline_set = false;
      if (c->state->buffer.size() == 0 && !c->slot.Take()) c->state.reset();
    }
  } catch (const std::exception& e) {
    log::Error("connection closed after an unexpected failure",
               {{"peer", c ? c->peer : ""}, {"error", e.what()}});
  } catch (...) {
    log::Error("connection closed after an unexpected failure",
               {{"peer", c ? c->peer : ""}, {"error", "unknown exception"}});
  }
}

}  // namespace kvstore::http1::connection_loop

namespace kvstore::http1 {

template <class Stream>
boost::asio::awaitable<void> ServeStream(Stream stream, std::string peer,
                                         const RequestHandler& handler,
                                         const ConnectionOptions& options,
                                         ConnectionRegistry& registry) {
  using Ops = connection_loop::StreamOps<Stream>;
  using Connection = connection_loop::Connection<Stream>;
  Ops::Open(stream);
  auto c =
      std::make_unique<Connection>(std::move(stream), std::move(peer), handler, options, registry);
  // A stream that begins with a handshake waits in it as an idle connection does: the stop
  // closes it. The handshake has a deadline of its own.
  if constexpr (requires { Ops::Handshake(c->stream, options); }) {
    if (!c->guard.Idle()) co_return;
    if (!co_await Ops::Handshake(c->stream, options)) co_return;
  }
  c->guard.SetDeadline(options.header_timeout);
  co_await connection_loop::Serve(std::move(c));
}

}  // namespace kvstore::http1
