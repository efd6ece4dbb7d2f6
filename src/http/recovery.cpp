#include "http/recovery.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>

#include "http/log_time.h"
#include "http/text.h"
#include "util/failure.h"

namespace kvstore::http {
namespace {

constexpr std::string_view kReportStart = "\n\n\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

struct Caught {
  std::string text;
  std::string trace;
  bool broken_connection = false;
};

bool IsBrokenConnection(const std::string& text) {
  std::string lowered(text);
  for (char& ch : lowered) ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
  return lowered.find("broken pipe") != std::string::npos ||
         lowered.find("connection reset by peer") != std::string::npos;
}

Caught Describe(const std::exception_ptr& failure) {
  Caught caught;
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& e) {
    caught.text = e.what();
    caught.trace = e.Trace();
  } catch (const boost::system::system_error& e) {
    caught.text = e.what();
    caught.broken_connection = IsBrokenConnection(caught.text);
  } catch (const std::system_error& e) {
    caught.text = e.what();
    caught.broken_connection = IsBrokenConnection(caught.text);
  } catch (const std::exception& e) {
    caught.text = e.what();
  } catch (...) {
    caught.text = "unknown failure";
  }
  if (caught.trace.empty()) {
    // Only a Failure knows where it was raised; for anything else the catching frames are what is
    // left.
    caught.trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  }
  return caught;
}

// The request line, Host, then the other fields in name order (as the client sent them, names in
// canonical case), each ended by CR LF, and an empty line; the token is never shown.
std::string RequestDump(const RequestContext& c) {
  std::string dump;
  dump.append(c.Method()).push_back(' ');
  dump.append(c.Target()).append(c.Version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  if (!c.Host().empty()) dump.append("Host: ").append(c.Host()).append("\r\n");
  std::vector<std::pair<std::string, std::string_view>> fields;
  for (const RequestHead::Field& field : c.Headers()) {
    if (EqualFold(field.name, "Host") || EqualFold(field.name, "Transfer-Encoding") ||
        EqualFold(field.name, "Trailer")) {
      continue;
    }
    fields.emplace_back(CanonicalHeaderName(field.name), field.value);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : fields) {
    dump.append(name).append(": ");
    dump.append(name == "Authorization" ? std::string_view("*") : value).append("\r\n");
  }
  dump.append("\r\n");
  return dump;
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Recover(RequestContext& c, bool debug, int fd, const std::exception_ptr& failure) {
  const Caught caught = Describe(failure);
  const std::time_t now = std::time(nullptr);
  std::string report(kReportStart);
  report.append(LogDateTime(now)).push_back(' ');
  if (caught.broken_connection) {
    report.append(caught.text).push_back('\n');
    report.append(RequestDump(c)).append(kReset).push_back('\n');
    WriteAll(fd, report);
    c.AddError(caught.text);
    c.Abort();
    return;
  }
  report.append("[Recovery] ").append(LogTime(now)).append(" failure caught in handler:\n");
  if (debug) report.append(RequestDump(c)).push_back('\n');
  report.append(caught.text).push_back('\n');
  report.append(caught.trace).append(kReset).push_back('\n');
  WriteAll(fd, report);
  c.AbortWithStatus(500);
}

}  // namespace

Handler RecoveryMiddleware(bool debug) { return RecoveryMiddleware(debug, STDERR_FILENO); }

Handler RecoveryMiddleware(bool debug, int fd) {
  return [debug, fd](RequestContext& c) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await c.Next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) Recover(c, debug, fd, failure);
  };
}

}  // namespace kvstore::http
