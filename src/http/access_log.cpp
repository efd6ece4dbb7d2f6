/*
 * Times each request around the rest of its handler chain and formats one log record from the
 * finished context. The middleware awaits the chain first, since status and errors are known only
 * afterwards, then builds the text in per-thread buffers and passes it to WriteAccessRecord, which
 * batches it for the descriptor. Whether to colour is settled when the middleware is created, not
 * per request.
 */
#include "http/access_log.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "http/access_log_writer.h"
#include "http/client_address.h"
#include "http/duration_text.h"
#include "http/log_time.h"
#include "text/quote.h"

namespace kvstore::http {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Whatever falls outside 100 to 499 gets the last colour, so a status below 100 looks like a
// server error.
std::string_view StatusColour(int status) {
  if (status >= 100 && status < 200) return "\x1b[90;47m";
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  // An unlisted method gets the reset sequence, so its text stays plain while the record keeps the
  // same shape.
  return kReset;
}

// Width counted in characters, as the record's columns are read by people: "µ" is one.
std::size_t Characters(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "µs" is three bytes but
  // counts as 2.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

void PadLeft(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t n = Characters(text);
  if (n < width) out.append(width - n, ' ');
  out.append(text);
}

bool ColoursWanted() {
  const char* term = std::getenv("TERM");
  // An unset TERM does not turn colours off; only the exact value "dumb" does.
  return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

Handler AccessLogMiddleware(const ClientAddress& client_address) {
  return AccessLogMiddleware(client_address, ColoursWanted(), STDOUT_FILENO);
}

Handler AccessLogMiddleware(const ClientAddress& client_address, bool colours, int fd) {
  return [&client_address, colours, fd](RequestContext& c) -> boost::asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await c.Next();
    std::int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    constexpr std::int64_t kMinute = 60'000'000'000;
    // Past one minute the fraction of a second is dropped: 61'500'000'000 ns becomes
    // 61'000'000'000.
    if (elapsed > kMinute) elapsed -= elapsed % 1'000'000'000;

    // Touched only after Next() has returned. Other requests on this thread may run while the
    // chain is suspended, and they share these buffers, so nothing may suspend between clear() and
    // the hand-over below.
    thread_local std::string record;
    thread_local std::string scratch;
    record.clear();
    record.append("[kvstore] ");
    record.append(LogTime(std::time(nullptr)));
    const int status = c.Status();
    record.append(" |");
    if (colours) record.append(StatusColour(status));
    char number[32];
    const auto digits = std::to_chars(number, number + sizeof number, status);
    const std::size_t width = static_cast<std::size_t>(digits.ptr - number);
    record.push_back(' ');
    if (width < 3) record.append(3 - width, ' ');
    record.append(number, width);
    record.push_back(' ');
    if (colours) record.append(kReset);
    record.append("| ");
    scratch.clear();
    AppendDuration(scratch, elapsed);
    PadLeft(record, scratch, 13);
    record.append(" | ");
    PadLeft(record, client_address.Of(c), 15);
    record.append(" |");
    if (colours) record.append(MethodColour(c.Method()));
    record.push_back(' ');
    record.append(c.Method());
    // The check also keeps the unsigned subtraction from wrapping for methods longer than 7
    // characters, which are written uncut.
    if (c.Method().size() < 7) record.append(7 - c.Method().size(), ' ');
    record.push_back(' ');
    if (colours) record.append(kReset);
    record.push_back(' ');
    scratch.assign(c.Path());
    if (!c.RawQuery().empty()) {
      scratch.push_back('?');
      scratch.append(c.RawQuery());
    }
    // Quoting escapes control characters, so a decoded newline in the path cannot split the
    // record.
    text::AppendQuoted(record, scratch);
    record.push_back('\n');
    const std::vector<std::string>& errors = c.Errors();
    for (std::size_t i = 0; i < errors.size(); ++i) {
      std::snprintf(number, sizeof number, "Error #%02zu: ", i + 1);
      record.append(number);
      record.append(errors[i]);
      record.push_back('\n');
    }
    WriteAccessRecord(co_await boost::asio::this_coro::executor, fd, record);
  };
}

}  // namespace kvstore::http
