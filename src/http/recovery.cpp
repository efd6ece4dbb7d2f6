#include "http/recovery.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>

#include "base/failure.h"
#include "http/header_name.h"
#include "http/log_time.h"
#include "log/log.h"
#include "text/ascii.h"

namespace kvstore::http {
namespace {

constexpr std::string_view kReportStart = "\n\n\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

struct Caught {
  std::string text;
  bool broken_connection = false;
};

bool IsBrokenConnection(const std::string& text) {
  const std::string lowered = text::AsciiStrToLower(text);
  return lowered.find("broken pipe") != std::string::npos ||
         lowered.find("connection reset by peer") != std::string::npos;
}

// What was raised, classified where it was caught. A Failure carries the stack of its raise;
// for anything else the stack of the catching frames is what is left.
Caught Classify(const std::exception_ptr& failure) {
  Caught caught;
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& e) {
    caught.text = e.what();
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
  return caught;
}

// Resolving a stack to names and lines reads debug information and takes tens of milliseconds,
// so it runs on the trace pool rather than stalling every connection of the event loop.
std::string TraceText(const std::exception_ptr& failure,
                      const boost::stacktrace::stacktrace& catching_frames) {
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& e) {
    return e.Trace();
  } catch (...) {
    return boost::stacktrace::to_string(catching_frames);
  }
}

// The trace job owns what it reads; its answer is handed back on the awaiting request's thread.
boost::asio::awaitable<std::string> SymboliseTrace(std::exception_ptr failure,
                                                   boost::stacktrace::stacktrace catching_frames) {
  co_return TraceText(failure, catching_frames);
}

// The request line, Host, then the other fields in name order (as the client sent them, names in
// canonical case), each ended by CR LF, and an empty line; the token is never shown.
std::string RequestDump(const RequestContext& c) {
  std::string dump;
  dump.append(c.Method()).push_back(' ');
  dump.append(c.Target()).append(c.Version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  if (!c.Host().empty()) dump.append("Host: ").append(c.Host()).append("\r\n");
  std::vector<std::pair<std::string, std::string_view>> fields;
  for (const http1::RequestHead::Field& field : c.Headers()) {
    if (text::EqualFold(field.name, "Host")) continue;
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

std::string ReportHead(const Caught& caught) {
  const std::time_t now = std::time(nullptr);
  std::string report(kReportStart);
  report.append(LogDateTime(now)).push_back(' ');
  if (!caught.broken_connection) {
    report.append("[Recovery] ").append(LogTime(now)).append(" failure caught in handler:\n");
  }
  return report;
}

}  // namespace

Handler RecoveryMiddleware(bool debug, boost::asio::thread_pool& trace_pool) {
  return [debug, &trace_pool](RequestContext& c) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    boost::stacktrace::stacktrace catching_frames(0, 0);
    try {
      co_await c.Next();
    } catch (...) {
      failure = std::current_exception();
      catching_frames = boost::stacktrace::stacktrace();
    }
    if (!failure) co_return;
    const Caught caught = Classify(failure);
    std::string report = ReportHead(caught);
    if (caught.broken_connection) {
      report.append(caught.text).push_back('\n');
      report.append(RequestDump(c)).append(kReset).push_back('\n');
      log::WriteUnformatted(report);
      c.AddError(caught.text);
      c.Abort();
      co_return;
    }
    if (debug) report.append(RequestDump(c)).push_back('\n');
    report.append(caught.text).push_back('\n');
    // Made before it is awaited: with the job as a temporary of the co_await expression, g++ 12
    // destroyed the stack it holds twice.
    boost::asio::awaitable<std::string> trace =
        boost::asio::co_spawn(trace_pool, SymboliseTrace(failure, std::move(catching_frames)),
                              boost::asio::use_awaitable);
    report.append(co_await std::move(trace));
    report.append(kReset).push_back('\n');
    log::WriteUnformatted(report);
    c.AbortWithStatus(500);
  };
}

}  // namespace kvstore::http
