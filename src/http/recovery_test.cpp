/*
 * Runs the recovery middleware in real handler chains and checks what it leaves behind: status,
 * body, recorded errors and the report on standard error. Raising turns a throwing function into a
 * chain member, and RunRecovery places the middleware in front of such a member, captures
 * descriptor 2 while the chain runs and returns the outcome as a Recovered. The last two tests
 * build their own chains, because they need a member outside the middleware.
 */
#include "http/recovery.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <system_error>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "base/failure.h"
#include "http/access_log.h"
#include "http/client_address.h"
#include "http/test_support.h"

namespace kvstore::http {
namespace {

using testing::CaptureFd;
using testing::FakeRequest;
using testing::RunChain;

// Made on the first call and kept until the program ends, so it outlives every middleware, each of
// which holds only a reference to it.
boost::asio::thread_pool& TracePool() {
  static boost::asio::thread_pool trace_pool(1);
  return trace_pool;
}

// With `answer_first` the body is written before the raise, so the header already counts as sent
// when the middleware tries to set 500.
Handler Raising(bool answer_first, std::function<void()> raise) {
  return [answer_first, raise](RequestContext& c) -> boost::asio::awaitable<void> {
    if (answer_first) c.JSON(200, R"({"success":true,"value":"v"})");
    raise();
    // Makes the lambda a coroutine although it awaits nothing, so what `raise` throws comes out of
    // the co_await in Next.
    co_return;
  };
}

struct Recovered {
  int status;
  std::string body;
  bool written;
  std::vector<std::string> errors;
  std::string report;
};

// `request` is taken by value because the context keeps pointers into it: each run works on its
// own copy, and a caller can pass the same request twice.
Recovered RunRecovery(bool debug, Handler member, FakeRequest request = FakeRequest("GET", "/x")) {
  RequestContext c(request.head, request.body, request.response);
  CaptureFd capture(STDERR_FILENO);
  const HandlerChain chain = {RecoveryMiddleware(debug, TracePool()), std::move(member)};
  RunChain(chain, c);
  // The members are initialised left to right, and all of them after the chain has finished, so
  // the capture holds the whole report when it is taken.
  return {c.Status(), c.Buffered().body(), c.Writer().Written(), c.Errors(), capture.Take()};
}

TEST(RecoveryMiddlewareTest, AnswersFiveHundredWithoutBodyForAnyFailure) {
  const struct {
    const char* name;
    std::function<void()> raise;
    const char* text;
  } cases[] = {
      {"raised failure", [] { Raise("illegal base64 data at input byte 4"); },
       "illegal base64 data at input byte 4"},
      {"standard exception", [] { throw std::out_of_range("index 7"); }, "index 7"},
      {"anything else", [] { throw 42; }, "unknown failure"},
  };
  for (const auto& c : cases) {
    const Recovered r = RunRecovery(false, Raising(false, c.raise));
    EXPECT_EQ(r.status, 500) << c.name;
    // The header counts as sent even though the body is empty, because AbortWithStatus calls
    // WriteHeaderNow without writing any bytes.
    EXPECT_TRUE(r.written) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    // The trace differs between builds, so `[^]*` takes any text there, line ends included, up to
    // the colour reset. `c.text` goes into the pattern unescaped, so a new case must not hold
    // regex special characters.
    const std::regex layout(std::string(R"(^\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                        R"(\[Recovery\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d )"
                                        R"(failure caught in handler:\n)") +
                            c.text + R"(\n[^]*\x1b\[0m\n$)");
    EXPECT_TRUE(std::regex_search(r.report, layout)) << c.name << ": " << r.report;
  }
}

TEST(RecoveryMiddlewareTest, ARaisedFailureReportsTheStackWhereItWasRaised) {
  const Recovered r = RunRecovery(false, Raising(false, [] { Raise("bad claims"); }));
  const std::size_t text = r.report.find("bad claims\n");
  ASSERT_NE(text, std::string::npos);
  // Boost numbers the frames of a stack from 0, so "0# " marks the start of the trace; searching
  // from `text` requires it to come after the message.
  EXPECT_NE(r.report.find("0# ", text), std::string::npos) << r.report;
}

TEST(RecoveryMiddlewareTest, AnAnswerAlreadySentKeepsItsStatusAndBody) {
  const Recovered r = RunRecovery(false, Raising(true, [] { Raise("late failure"); }));
  // The write in JSON sent the header with 200, so the later SetStatus(500) is ignored and nothing
  // is added to the body.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"value":"v"})");
}

TEST(RecoveryMiddlewareTest, DebugReportHoldsTheRequestDumpWithTheTokenHidden) {
  // The names are out of order and in mixed case. "Accept" and "accept" become equal once
  // canonical, so their order in the dump shows that the sort is stable.
  FakeRequest request("POST", "/api/v1/storage/set?x=1",
                      {{"user-agent", "curl/8"},
                       {"Host", "svc:8080"},
                       {"authorization", "Bearer secret.token.here"},
                       {"Accept", "*/*"},
                       {"accept", "text/plain"}},
                      R"({"key":"k"})");
  const Recovered debug = RunRecovery(true, Raising(false, [] { Raise("boom"); }), request);
  // The dump ends with its own empty line, CR LF, and the middleware adds one more line feed
  // before the failure text.
  EXPECT_NE(debug.report.find("failure caught in handler:\n"
                              "POST /api/v1/storage/set?x=1 HTTP/1.1\r\n"
                              "Host: svc:8080\r\n"
                              "Accept: */*\r\n"
                              "Accept: text/plain\r\n"
                              "Authorization: *\r\n"
                              "User-Agent: curl/8\r\n"
                              "\r\n\n"
                              "boom\n"),
            std::string::npos)
      << debug.report;
  EXPECT_EQ(debug.report.find("secret"), std::string::npos);
  EXPECT_EQ(debug.report.find(R"({"key")"), std::string::npos);

  // Without debug the failure text follows the heading directly, with no dump between them.
  const Recovered release = RunRecovery(false, Raising(false, [] { Raise("boom"); }), request);
  EXPECT_NE(release.report.find("failure caught in handler:\nboom\n"), std::string::npos);
  EXPECT_EQ(release.report.find("Host:"), std::string::npos);
}

TEST(RecoveryMiddlewareTest, BrokenConnectionIsRecordedWithoutAStatus) {
  // The generic category words these codes as "Broken pipe" and "Connection reset by peer", which
  // the middleware looks for in lower case.
  for (const int code : {EPIPE, ECONNRESET}) {
    const Recovered r = RunRecovery(
        false, Raising(false, [code] { throw std::system_error(code, std::generic_category()); }));
    // No status was set on this path, so the writer still holds its initial 200.
    EXPECT_EQ(r.status, 200) << code;
    ASSERT_EQ(r.errors.size(), 1u) << code;
    // The recorded error is the same text that opens the report, and the request dump follows it
    // even with debug off.
    EXPECT_NE(r.report.find(r.errors[0] + "\nGET /x HTTP/1.1\r\n"), std::string::npos)
        << r.report;
    EXPECT_EQ(r.report.find("[Recovery]"), std::string::npos);
  }
}

// The trace is symbolised on the pool; the request must go on on its own thread, where every
// later touch of its context belongs.
TEST(RecoveryMiddlewareTest, TheRequestResumesOnItsOwnThreadAfterTheTrace) {
  FakeRequest request("GET", "/x");
  RequestContext c(request.head, request.body, request.response);
  CaptureFd err(STDERR_FILENO);
  std::thread::id resumed;
  const HandlerChain chain = {
      [&resumed](RequestContext& ctx) -> boost::asio::awaitable<void> {
        // Returns normally, since the middleware inside has swallowed the failure. Had the chain
        // gone on running on the pool, the next line would record the pool thread's id.
        co_await ctx.Next();
        resumed = std::this_thread::get_id();
      },
      RecoveryMiddleware(false, TracePool()), Raising(false, [] { Raise("boom"); })};
  RunChain(chain, c);
  EXPECT_EQ(resumed, std::this_thread::get_id());
  EXPECT_EQ(c.Status(), 500);
  EXPECT_NE(err.Take().find("boom\n"), std::string::npos);
}

TEST(RecoveryMiddlewareTest, AccessLogRecordShowsTheRecoveredStatus) {
  const ClientAddress address = *ClientAddress::Parse({});
  FakeRequest request("GET", "/x");
  RequestContext c(request.head, request.body, request.response);
  CaptureFd err(STDERR_FILENO);
  CaptureFd out(STDOUT_FILENO);
  // The access log stands outside the recovery, so it writes its record after the failure has
  // become a 500; in the other order the exception would pass through it first.
  const HandlerChain chain = {AccessLogMiddleware(address, false, STDOUT_FILENO),
                              RecoveryMiddleware(false, TracePool()),
                              Raising(false, [] { Raise("boom"); })};
  RunChain(chain, c);
  EXPECT_NE(out.Take().find(" | 500 | "), std::string::npos);
}

}  // namespace
}  // namespace kvstore::http
