/*
 * Turns a handler's response, or a bare status, into the bytes of an HTTP/1.1 answer, and maps
 * read errors to the status they deserve. The framing fields are computed here from the body and
 * the connection's state, so that they match what is sent.
 */
#include "http1/answer.h"

#include <charconv>
#include <ctime>
#include <string_view>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "text/ascii.h"

namespace kvstore::http1 {
namespace {

namespace bhttp = boost::beast::http;

void AppendInt(std::string& out, std::size_t value) {
  // Room enough for a 64-bit value's 20 digits. to_chars writes no terminator, so the length comes
  // from result.ptr.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

std::string_view HttpDate() {
  // Formatted at most once per second and thread. The returned view points into this buffer, so it
  // must be copied before the thread's next call.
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

}  // namespace

void SerialiseAnswer(std::string& out, const Response& response, bool head_request,
                     bool keep_alive, unsigned version) {
  const int status = response.status;
  out.clear();
  out.append("HTTP/1.1 ");
  AppendInt(out, static_cast<std::size_t>(status));
  out.push_back(' ');
  out.append(Reason(status));
  out.append("\r\n");
  const HeaderMap& header = response.header;
  for (const auto& [name, value] : header.Fields()) {
    // The handler's own values are dropped: a second Content-Length that disagreed would leave the
    // client unsure where the body ends.
    if (text::EqualFold(name, "Content-Length") || text::EqualFold(name, "Connection")) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!header.Has("Date")) out.append("Date: ").append(HttpDate()).append("\r\n");
  const bool body_allowed = BodyAllowed(status);
  if (body_allowed) {
    out.append("Content-Length: ");
    // Sent for HEAD as well, giving the size of the body that is held back below.
    AppendInt(out, response.body.size());
    out.append("\r\n");
  }
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (body_allowed && !head_request) out.append(response.body);
}

std::string ErrorAnswer(int status, bool head_request) {
  std::string body;
  AppendInt(body, static_cast<std::size_t>(status));
  body.push_back(' ');
  body.append(Reason(status));
  std::string out = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  out.append("Content-Length: ");
  AppendInt(out, body.size());
  out.append("\r\nConnection: close\r\n\r\n");
  if (!head_request) out.append(body);
  return out;
}

int ReadFailureStatus(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  // Has to come before the category test: these two errors share bad_target's category and would
  // otherwise be answered with 400.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;
}

}  // namespace kvstore::http1
