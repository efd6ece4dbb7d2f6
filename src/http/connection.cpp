#include "http/connection.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/request_arena.h"
#include "http/request_context.h"
#include "http/text.h"

namespace kvstore::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 1 << 20;
// A buffer grown past this by one large request is given back, so idle connections stay small.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void AppendInt(std::string& out, std::size_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

std::string_view HttpDate() {
  thread_local std::time_t second = -1;
  thread_local char text[40];
  thread_local std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    second = now;
  }
  return {text, size};
}

std::string_view Reason(int status) {
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return reason == "<unknown-status>" ? std::string_view() : reason;
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Status line, header fields, Date, Content-Length and Connection, then the body: one buffer.
void Serialise(std::string& out, BufferedWriter& writer, bool head_request, bool keep_alive,
               unsigned version) {
  const int status = writer.Status();
  out.clear();
  out.append("HTTP/1.1 ");
  AppendInt(out, static_cast<std::size_t>(status));
  out.push_back(' ');
  out.append(Reason(status));
  out.append("\r\n");
  HeaderMap& header = writer.Header();
  for (const auto& [name, value] : header.Fields()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection")) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!header.Has("Date")) out.append("Date: ").append(HttpDate()).append("\r\n");
  const bool body_allowed = BodyAllowed(status);
  if (body_allowed) {
    out.append("Content-Length: ");
    AppendInt(out, writer.body().size());
    out.append("\r\n");
  }
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (body_allowed && !head_request) out.append(writer.body());
}

std::string ErrorAnswer(int status) {
  std::string body;
  AppendInt(body, static_cast<std::size_t>(status));
  body.push_back(' ');
  body.append(Reason(status));
  std::string out = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  out.append("Content-Length: ");
  AppendInt(out, body.size());
  out.append("\r\nConnection: close\r\n\r\n").append(body);
  return out;
}

// The answer to a request that could not be read, or 0 when the connection just ends (the peer
// closed, or reset it).
int ReadFailureStatus(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;
}

// After an error answer the client may still be sending; reading a little of it before closing
// keeps the kernel from resetting the connection before the answer has been read.
asio::awaitable<void> CloseAfterError(tcp::socket& socket, int status) {
  const std::string answer = ErrorAnswer(status);
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  if (write_ec) co_return;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
  deadline.async_wait([&socket](const boost::system::error_code& wait_ec) {
    if (!wait_ec) socket.cancel();
  });
  char sink[4096];
  std::size_t drained = 0;
  while (drained < kHeaderLimit) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
    if (read_ec) break;
    drained += n;
  }
  deadline.cancel();
}

std::string RemoteText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

using RequestParser =
    bhttp::request_parser<bhttp::string_body, ArenaAllocator<char>>;

// Reads until the parser has the header (`whole` false) or the whole request, parsing buffered
// bytes first, with the errors Beast's own reads give. Reading the socket directly spares each
// request Beast's composed-operation layers and their executor copies.
asio::awaitable<boost::system::error_code> ReadRequest(tcp::socket& socket,
                                                       beast::flat_buffer& buffer,
                                                       RequestParser& parser, bool whole) {
  const auto finished = [&parser, whole] {
    return whole ? parser.is_done() : parser.is_header_done();
  };
  boost::system::error_code ec;
  if (buffer.size() != 0) {
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec && ec != bhttp::error::need_more) co_return ec;
  }
  while (!finished()) {
    constexpr std::size_t kMinRead = 512;
    constexpr std::size_t kMaxRead = 64 * 1024;
    const std::size_t room = std::clamp(buffer.capacity() - buffer.size(), kMinRead, kMaxRead);
    auto [read_ec, n] = co_await socket.async_read_some(buffer.prepare(room), kTuple);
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

bool ExpectsContinue(const RequestParser& parser) {
  const auto& message = parser.get();
  if (message.version() != 11 || parser.is_done()) return false;
  const auto expect = message.find(bhttp::field::expect);
  return expect != message.end() && EqualFold(expect->value(), "100-continue");
}

// How the stop closes this connection's socket, on the connection's executor.
std::function<void()> Closer(tcp::socket& socket) {
  return [&socket] {
    boost::system::error_code ec;
    socket.close(ec);
  };
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const Engine& engine,
                                      std::size_t max_body_bytes, ConnectionRegistry& registry) {
  ConnectionRegistry::Guard guard(registry, socket.get_executor(), Closer(socket));
  boost::system::error_code option_ec;
  socket.set_option(tcp::no_delay(true), option_ec);
  socket.non_blocking(true, option_ec);
  RequestHead head;
  head.remote_address = RemoteText(socket);
  beast::flat_buffer buffer;
  RequestArena arena;
  std::string out;
  // Made with the first request, then reused: its buffers outlive each request.
  std::optional<RequestContext> context;
  for (;;) {
    if (!guard.Idle()) break;
    // The previous request's parser is gone, and with it every use of the arena.
    arena.Reset();
    RequestParser parser(std::piecewise_construct, std::make_tuple(),
                         std::make_tuple(ArenaAllocator<char>(arena)));
    parser.header_limit(kHeaderLimit);
    parser.body_limit(max_body_bytes);
    const boost::system::error_code header_ec =
        co_await ReadRequest(socket, buffer, parser, false);
    if (header_ec) {
      if (const int status = ReadFailureStatus(header_ec)) co_await CloseAfterError(socket, status);
      break;
    }
    guard.Busy();
    if (ExpectsContinue(parser)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
      if (ec) break;
    }
    if (!parser.is_done()) {
      parser.eager(true);
      const boost::system::error_code body_ec = co_await ReadRequest(socket, buffer, parser, true);
      if (body_ec) {
        if (const int status = ReadFailureStatus(body_ec)) co_await CloseAfterError(socket, status);
        break;
      }
    }

    const auto& message = parser.get();
    head.method = message.method_string();
    head.target = message.target();
    head.version = message.version();
    head.fields.clear();
    int hosts = 0;
    for (const auto& field : message) {
      head.fields.push_back({field.name_string(), field.value()});
      hosts += field.name() == bhttp::field::host ? 1 : 0;
    }
    bool keep_alive = message.keep_alive();
    if (context) {
      context->Reset(head, message.body());
    } else {
      context.emplace(head, message.body());
    }
    RequestContext& c = *context;
    // HTTP/1.1 needs exactly one Host; two would let the layers that read it disagree.
    if (!c.TargetOk() || hosts > 1 || (head.version == 11 && hosts == 0)) {
      co_await CloseAfterError(socket, 400);
      break;
    }
    co_await engine.Serve(c);
    keep_alive = keep_alive && guard.KeepAlive();
    Serialise(out, c.Buffered(), head.method == "HEAD", keep_alive, head.version);
    // An answer almost always fits the socket buffer: sending it at once spares the event loop a
    // round trip per request. Only what the kernel did not take waits for writability.
    boost::system::error_code send_ec;
    std::size_t sent = socket.write_some(asio::buffer(out), send_ec);
    if (send_ec == asio::error::would_block) {
      send_ec.clear();
      sent = 0;
    }
    if (send_ec) break;
    if (sent < out.size()) {
      auto [write_ec, written] = co_await asio::async_write(
          socket, asio::buffer(std::string_view(out).substr(sent)), kTuple);
      if (write_ec) break;
    }
    if (!keep_alive) break;
    if (out.capacity() > kKeptBufferBytes) std::string().swap(out);
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace kvstore::http
