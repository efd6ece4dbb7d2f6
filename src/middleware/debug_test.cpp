/*
 * Runs the body-logging middleware in front of a small endpoint and compares both the log lines
 * and the bytes that reach the response. Run ties this together: it builds the context and the
 * chain, captures standard error while the chain runs, and returns the captured lines without
 * their time field. The fixture sets the log threshold to debug first, since otherwise there would
 * be no lines to compare.
 */
#include "middleware/debug.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "http/test_support.h"
#include "log/log.h"

namespace kvstore::middleware {
namespace {

using http::HandlerChain;
using http::RequestContext;
using http::testing::CaptureFd;
using http::testing::FakeRequest;
using http::testing::RunChain;

// The log lines without their time field.
std::string Lines(std::string captured) {
  std::string out;
  for (std::size_t start = 0; start < captured.size();) {
    // For a last line without a line end this is npos: substr then takes the rest, and the loop
    // ends at captured.size().
    const std::size_t end = captured.find('\n', start);
    std::string line = captured.substr(start, end - start);
    const std::size_t level = line.find(" level=");
    // Erasing level + 1 characters also removes the blank, so a line then begins with "level=". A
    // line of another form passes unchanged.
    if (line.starts_with("time=") && level != std::string::npos) line.erase(0, level + 1);
    out += line + "\n";
    start = end == std::string::npos ? captured.size() : end + 1;
  }
  return out;
}

class BodyLoggingTest : public ::testing::Test {
 protected:
  // The threshold outlives a test, so TearDown sets kInfo again to keep debug lines out of the
  // tests that follow.
  void SetUp() override { log::SetThreshold(log::Level::kDebug); }
  void TearDown() override { log::SetThreshold(log::Level::kInfo); }

  // Body logging, then `endpoint`; the dispatcher's not-found text after the chain when asked.
  std::string Run(FakeRequest request, http::Handler endpoint, bool not_found_after = false,
                  std::string* seen_body = nullptr, std::string* captured = nullptr) {
    RequestContext c(request.head, request.body, request.response);
    const HandlerChain chain = {PrintRequestResponseBodyMiddleware(), std::move(endpoint)};
    CaptureFd capture(STDERR_FILENO);
    // An exception from the endpoint ends here, so that the lines logged before it can still be
    // compared.
    try {
      RunChain(chain, c);
    } catch (const std::exception&) {
    }
    // The chain is finished by now and the response line already written, so this text cannot
    // appear in it.
    if (not_found_after) c.Write("404 page not found");
    if (seen_body != nullptr) *seen_body = c.Body();
    if (captured != nullptr) *captured = c.Buffered().body();
    return Lines(capture.Take());
  }
};

// The coroutine reads `status` and `body` through the lambda object, so that object must live
// until the coroutine ends; the chain in Run holds it.
http::Handler Answer(int status, std::string body) {
  return [status, body](RequestContext& c) -> boost::asio::awaitable<void> {
    c.JSON(status, body);
    co_return;
  };
}

// The JSON contains quotes and a line feed to show the escaping: the feed is logged as \n, so the
// entry stays on one line. The uri is quoted because '?', '=' and '%' are not bare characters, and
// its %41 is logged undecoded.
TEST_F(BodyLoggingTest, LogsRequestAndResponseBodies) {
  const std::string json = "{ \"key\": \"k\",\n \"value\": \"v\" }";
  std::string seen;
  EXPECT_EQ(Run(FakeRequest("POST", "/api/v1/storage/set?x=%41", {}, json),
                Answer(200, R"({"success":false,"value":""})"), false, &seen),
            "level=debug msg=\"request body\" body=\"{ \\\"key\\\": \\\"k\\\",\\n \\\"value\\\": "
            "\\\"v\\\" }\" method=POST uri=\"/api/v1/storage/set?x=%41\"\n"
            "level=debug msg=\"response body\" body=\"{\\\"success\\\":false,\\\"value\\\":\\\"\\\"}"
            "\" status=200\n");
  // Logging must not use up the body: the context still returns the original bytes.
  EXPECT_EQ(seen, json);
}

// An empty body is logged as `body=` with nothing behind it, and a status set without any body
// bytes still shows in the response line.
TEST_F(BodyLoggingTest, EmptyBodyAndLaterNotFoundText) {
  std::string wire;
  const std::string lines =
      Run(FakeRequest("GET", "/nothing"),
          [](RequestContext& c) -> boost::asio::awaitable<void> {
            c.SetStatus(404);
            co_return;
          },
          true, nullptr, &wire);
  EXPECT_EQ(lines,
            "level=debug msg=\"request body\" body= method=GET uri=/nothing\n"
            "level=debug msg=\"response body\" body= status=404\n");
  // The text written after the chain still reaches the connection's writer.
  EXPECT_EQ(wire, "404 page not found");
}

// The exception leaves the middleware at its co_await, so the code that logs the response is never
// reached.
TEST_F(BodyLoggingTest, NoResponseLineWhenALaterMemberRaises) {
  const std::string lines = Run(FakeRequest("GET", "/x"),
                                [](RequestContext&) -> boost::asio::awaitable<void> {
                                  throw std::runtime_error("boom");
                                  // Not reached, but it makes the lambda a coroutine, so the
                                  // exception is raised when the handler is awaited and not when
                                  // it is called.
                                  co_return;
                                });
  EXPECT_EQ(lines, "level=debug msg=\"request body\" body= method=GET uri=/x\n");
}

TEST_F(BodyLoggingTest, CapturesButWritesNothingBelowDebug) {
  // Overrides the level from SetUp. The empty result shows that neither line was written, and
  // `wire` that the answer still went through.
  log::SetThreshold(log::Level::kInfo);
  std::string wire;
  EXPECT_EQ(Run(FakeRequest("GET", "/x"), Answer(200, "{}"), false, nullptr, &wire), "");
  EXPECT_EQ(wire, "{}");
}

TEST(ResponseBodyWriterTest, CopiesBodyBytesAndForwardsEverythingElse) {
  http1::Response response;
  http::BufferedWriter inner(response);
  responseBodyWriter writer(inner);
  writer.Header().Set("Content-Type", "text/plain");
  writer.SetStatus(201);
  EXPECT_EQ(writer.Write("ab"), 2u);
  EXPECT_EQ(writer.Write("c"), 1u);
  // Comes after body bytes have been written, so the status stays 201, as the checks below expect.
  writer.SetStatus(500);
  EXPECT_EQ(writer.body(), "abc");
  EXPECT_EQ(inner.body(), "abc");
  EXPECT_EQ(inner.Status(), 201);
  EXPECT_EQ(writer.Status(), 201);
  EXPECT_TRUE(writer.Written());
  EXPECT_EQ(writer.Size(), 3u);
  // Set as "Content-Type" and found in lower case: the lookup ignores case.
  EXPECT_EQ(inner.Header().Get("content-type"), "text/plain");
}

}  // namespace
}  // namespace kvstore::middleware
