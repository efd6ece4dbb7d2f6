#include "http/access_log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "http/client_address.h"
#include "http/test_support.h"

namespace kvstore::http {
namespace {

using testing::CaptureFd;
using testing::FakeRequest;
using testing::RunChain;

// The record with its time replaced by T and its elapsed time by D, for comparison.
std::string Normalised(std::string record) {
  record = std::regex_replace(record, std::regex(R"(\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d)"), "T");
  return std::regex_replace(record, std::regex(R"(\| +[0-9.]+(ns|µs|ms|s) \|)"), "| D |");
}

std::string Record(FakeRequest& request, bool colours, int status,
                   std::vector<std::string> errors = {},
                   std::vector<std::string> trusted = {}) {
  const ClientAddress address = *ClientAddress::Parse(trusted);
  RequestContext c(request.head, request.body);
  const HandlerChain chain = {
      AccessLogMiddleware(address, colours, STDOUT_FILENO),
      [&](RequestContext& ctx) -> boost::asio::awaitable<void> {
        for (std::string& e : errors) ctx.AddError(e);
        ctx.SetStatus(status);
        co_return;
      }};
  CaptureFd capture(STDOUT_FILENO);
  RunChain(chain, c);
  return capture.Take();
}

TEST(AccessLogMiddlewareTest, WritesOneRecordInTheFixedLayout) {
  const struct {
    const char* name;
    const char* method;
    const char* target;
    std::vector<RequestHead::Field> fields;
    std::vector<std::string> trusted;
    int status;
    std::vector<std::string> errors;
    const char* want;
  } cases[] = {
      {"path and query in one quoted field", "GET", "/api/v1/storage/get?key=a", {}, {}, 200, {},
       "[kvstore] T | 200 | D |       192.0.2.7 | GET      \"/api/v1/storage/get?key=a\"\n"},
      {"decoded path, raw query", "POST", "/a%20b?x=%41", {}, {}, 404, {},
       "[kvstore] T | 404 | D |       192.0.2.7 | POST     \"/a b?x=%41\"\n"},
      {"control characters quoted", "OPTIONS", "/%0A%22", {}, {}, 204, {},
       "[kvstore] T | 204 | D |       192.0.2.7 | OPTIONS  \"/\\n\\\"\"\n"},
      {"long method not cut", "PROPFIND", "/", {}, {}, 200, {},
       "[kvstore] T | 200 | D |       192.0.2.7 | PROPFIND  \"/\"\n"},
      {"errors numbered", "GET", "/", {}, {}, 500, {"first", "second"},
       "[kvstore] T | 500 | D |       192.0.2.7 | GET      \"/\"\nError #01: first\n"
       "Error #02: second\n"},
      {"forwarding ignored from untrusted peer", "GET", "/", {{"X-Forwarded-For", "10.0.0.1"}},
       {}, 200, {}, "[kvstore] T | 200 | D |       192.0.2.7 | GET      \"/\"\n"},
      {"forwarding believed from trusted peer", "GET", "/",
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, {"0.0.0.0/0"}, 200, {},
       "[kvstore] T | 200 | D |        10.0.0.1 | GET      \"/\"\n"},
  };
  for (const auto& c : cases) {
    FakeRequest request(c.method, c.target, c.fields);
    EXPECT_EQ(Normalised(Record(request, false, c.status, c.errors, c.trusted)), c.want)
        << c.name;
  }
}

TEST(AccessLogMiddlewareTest, ElapsedTimeIsRightAlignedInThirteenCharacters) {
  FakeRequest request("GET", "/");
  const std::string record = Record(request, false, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(record, m, std::regex(R"(\| ( *)([0-9.]+)(ns|µs|ms|s) \|)")));
  // "µ" takes two bytes but one column.
  const std::size_t columns = m[1].length() + m[2].length() + (m[3] == "µs" ? 2 : m[3].length());
  EXPECT_EQ(columns, 13u);
}

TEST(AccessLogMiddlewareTest, ColoursStatusAndMethodOnlyWhenAsked) {
  const struct {
    const char* method;
    int status;
    const char* status_colour;
    const char* method_colour;
  } cases[] = {
      {"GET", 101, "\x1b[90;47m", "\x1b[97;44m"},   {"POST", 200, "\x1b[97;42m", "\x1b[97;46m"},
      {"PUT", 301, "\x1b[90;47m", "\x1b[90;43m"},   {"DELETE", 404, "\x1b[90;43m", "\x1b[97;41m"},
      {"PATCH", 500, "\x1b[97;41m", "\x1b[97;42m"}, {"HEAD", 200, "\x1b[97;42m", "\x1b[97;45m"},
      {"OPTIONS", 204, "\x1b[97;42m", "\x1b[90;47m"}, {"BREW", 200, "\x1b[97;42m", "\x1b[0m"},
  };
  for (const auto& c : cases) {
    FakeRequest request(c.method, "/");
    const std::string record = Record(request, true, c.status);
    char status_field[64];
    std::snprintf(status_field, sizeof status_field, " |%s %3d \x1b[0m| ", c.status_colour,
                  c.status);
    EXPECT_NE(record.find(status_field), std::string::npos) << c.method;
    const std::string method_field = std::string(" |") + c.method_colour + " " + c.method;
    EXPECT_NE(record.find(method_field), std::string::npos) << c.method;
    FakeRequest plain_request(c.method, "/");
    EXPECT_EQ(Record(plain_request, false, c.status).find('\x1b'), std::string::npos);
  }
}

TEST(AccessLogMiddlewareTest, NoColoursWhenStandardOutputIsNoTerminal) {
  // The test's standard output is a pipe while the record is written, whatever TERM says.
  const ClientAddress address = *ClientAddress::Parse({});
  CaptureFd capture(STDOUT_FILENO);
  const HandlerChain chain = {AccessLogMiddleware(address)};
  FakeRequest request("GET", "/");
  RequestContext c(request.head, request.body);
  RunChain(chain, c);
  const std::string record = capture.Take();
  EXPECT_NE(record.find("| GET "), std::string::npos);
  EXPECT_EQ(record.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kvstore::http
