/*
 * Runs the cross-origin member in a short chain against made-up requests and checks status,
 * headers and whether the chain went on. RunCors builds the request, puts a probe handler behind
 * the member and returns a CorsOutcome that the tests compare with their expected values.
 * kPreflight and kNormal hold the answers of an open policy, and the list test derives its
 * preflight rows from kPreflight. The last test builds its own chain, because it needs a header
 * set before the member runs and looks at the writer afterwards.
 */
#include "http/cors.h"

#include <gtest/gtest.h>

#include "http/test_support.h"

namespace kvstore::http {
namespace {

using testing::FakeRequest;
using testing::RunChain;

struct CorsOutcome {
  int status;
  bool reached_next;
  std::vector<HeaderMap::Field> headers;
};

// Runs one request through the member and the probe. The default empty list means every origin, so
// tests that pass no list check the open policy.
CorsOutcome RunCors(std::string_view method, std::vector<http1::RequestHead::Field> fields,
                std::string_view target = "/api/v1/storage/set",
                const std::vector<std::string>& allow_origins = {}) {
  FakeRequest request(method, target, std::move(fields));
  RequestContext c(request.head, request.body, request.response);
  bool reached = false;
  // The probe writes nothing, so status 200 with `reached` set means that the member let the
  // request pass.
  const HandlerChain chain = {CORSMiddleware(allow_origins),
                              [&reached](RequestContext&) -> boost::asio::awaitable<void> {
                                reached = true;
                                co_return;
                              }};
  RunChain(chain, c);
  const auto sent = c.Writer().Header().Fields();
  return {c.Status(), reached, {sent.begin(), sent.end()}};
}

// The order matters, as whole vectors are compared: the allowed origin comes first and the rest
// follow as BuildPolicy lists them. 43200 is 12 * 60 * 60 seconds.
const std::vector<HeaderMap::Field> kPreflight = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS"},
    {"Access-Control-Allow-Headers", "*,Authorization"},
    {"Access-Control-Max-Age", "43200"},
};
const std::vector<HeaderMap::Field> kNormal = {{"Access-Control-Allow-Origin", "*"}};

TEST(CORSMiddlewareTest, AnswersPreflightsAndMarksCrossOriginRequests) {
  const struct {
    const char* name;
    const char* method;
    std::vector<http1::RequestHead::Field> fields;
    int status;
    bool reached_next;
    std::vector<HeaderMap::Field> headers;
  } cases[] = {
      {"no origin", "GET", {{"Host", "svc:8080"}}, 200, true, {}},
      {"no origin OPTIONS", "OPTIONS", {{"Host", "svc:8080"}}, 200, true, {}},
      {"empty origin", "OPTIONS", {{"Origin", ""}}, 200, true, {}},
      {"same origin http", "OPTIONS", {{"Host", "svc:8080"}, {"Origin", "http://svc:8080"}}, 200,
       true, {}},
      {"same origin https", "GET", {{"Host", "svc:8080"}, {"Origin", "https://svc:8080"}}, 200,
       true, {}},
      {"other port", "GET", {{"Host", "svc:8080"}, {"Origin", "http://svc:9090"}}, 200, true,
       kNormal},
      {"other case", "GET", {{"Host", "svc:8080"}, {"Origin", "http://SVC:8080"}}, 200, true,
       kNormal},
      {"preflight", "OPTIONS", {{"Host", "svc"}, {"Origin", "https://app.example"}}, 204, false,
       kPreflight},
      {"origin header name in any case", "OPTIONS",
       {{"host", "svc"}, {"origin", "https://app.example"}}, 204, false, kPreflight},
  };
  for (const auto& c : cases) {
    const CorsOutcome outcome = RunCors(c.method, c.fields);
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.reached_next, c.reached_next) << c.name;
    EXPECT_EQ(outcome.headers, c.headers) << c.name;
  }
}

// An empty list and the lone "*" must give the same answers; the trace shows the list size, 0 or
// 1, to tell which one failed.
TEST(CORSMiddlewareTest, EveryOriginWhenTheListIsEmptyOrAWildcard) {
  for (const std::vector<std::string>& list : {std::vector<std::string>{}, {"*"}}) {
    SCOPED_TRACE(list.size());
    const CorsOutcome preflight =
        RunCors("OPTIONS", {{"Origin", "https://elsewhere.example"}}, "/x", list);
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.headers, kPreflight);
    EXPECT_EQ(RunCors("GET", {{"Origin", "https://elsewhere.example"}}, "/x", list).headers,
              kNormal);
  }
}

TEST(CORSMiddlewareTest, AListAnswersOnlyItsOrigins) {
  const std::vector<std::string> list = {"https://app.example", "http://localhost:3000",
                                         "HTTP://[::1]:80"};
  const auto allowed = [](const char* origin) {
    return std::vector<HeaderMap::Field>{{"Access-Control-Allow-Origin", origin},
                                         {"Vary", "Origin"}};
  };
  const auto allowed_preflight = [&](const char* origin) {
    std::vector<HeaderMap::Field> headers = allowed(origin);
    // Starts at index 1 to leave out the "*" origin header, which allowed() replaces by the origin
    // and Vary.
    headers.insert(headers.end(), kPreflight.begin() + 1, kPreflight.end());
    return headers;
  };
  const struct {
    const char* name;
    const char* method;
    const char* origin;
    int status;
    bool reached_next;
    std::vector<HeaderMap::Field> headers;
  } cases[] = {
      {"listed", "GET", "https://app.example", 200, true, allowed("https://app.example")},
      {"listed preflight", "OPTIONS", "https://app.example", 204, false,
       allowed_preflight("https://app.example")},
      {"host in other case, echoed as sent", "POST", "https://APP.example", 200, true,
       allowed("https://APP.example")},
      {"default port written out", "GET", "https://app.example:443", 200, true,
       allowed("https://app.example:443")},
      {"listed with its port", "OPTIONS", "http://localhost:3000", 204, false,
       allowed_preflight("http://localhost:3000")},
      {"listed entry with a default port", "GET", "http://[::1]", 200, true,
       allowed("http://[::1]")},
      {"other scheme", "GET", "http://app.example", 200, true, {}},
      {"other port", "GET", "http://localhost:3001", 200, true, {}},
      {"other host", "GET", "https://evil.example", 200, true, {}},
      {"a suffix is not the host", "GET", "https://app.example.evil.example", 200, true, {}},
      {"unlisted preflight", "OPTIONS", "https://evil.example", 403, false, {}},
      {"opaque origin preflight", "OPTIONS", "null", 403, false, {}},
      {"no origin", "OPTIONS", "", 200, true, {}},
      {"same origin", "OPTIONS", "http://svc:8080", 200, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<http1::RequestHead::Field> fields = {{"Host", "svc:8080"}};
    // An empty origin in a row means that no Origin header is sent at all, unlike the empty value
    // in the first test.
    if (*c.origin != '\0') fields.push_back({"Origin", c.origin});
    const CorsOutcome outcome = RunCors(c.method, fields, "/api/v1/storage/set", list);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.reached_next, c.reached_next);
    EXPECT_EQ(outcome.headers, c.headers);
  }
}

TEST(CORSMiddlewareTest, RefusesListsItCannotTake) {
  const struct {
    std::vector<std::string> list;
    std::string error;  // empty: taken
  } cases[] = {
      {{}, ""},
      {{"*"}, ""},
      {{"https://a.example", "http://b.example:8080"}, ""},
      {{"https://a.example", "*"}, "\"*\" stands beside other entries (it must be the only one)"},
      {{"https://a.example/"},
       "\"https://a.example/\" is not an origin (scheme://host or scheme://host:port)"},
      {{"a.example"}, "\"a.example\" is not an origin (scheme://host or scheme://host:port)"},
      {{""}, "\"\" is not an origin (scheme://host or scheme://host:port)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Status status = CheckAllowOrigins(c.list);
    // Success maps to the empty string, so one comparison covers taken and refused lists.
    EXPECT_EQ(status ? "" : status.error().message(), c.error);
  }
}

// The host of an absolute target wins over the Host header. The first request is same-origin
// through its target "svc:1" although Host says "other"; the second names "elsewhere" in its
// target and is cross-origin although Host equals the origin's host.
TEST(CORSMiddlewareTest, AnAbsoluteTargetNamesTheHost) {
  const CorsOutcome same = RunCors("OPTIONS", {{"Host", "other"}, {"Origin", "http://svc:1"}},
                               "http://svc:1/api/v1/storage/set");
  EXPECT_EQ(same.status, 200);
  EXPECT_TRUE(same.reached_next);
  const CorsOutcome cross = RunCors("OPTIONS", {{"Host", "svc:1"}, {"Origin", "http://svc:1"}},
                                "http://elsewhere/api/v1/storage/set");
  EXPECT_EQ(cross.status, 204);
}

TEST(CORSMiddlewareTest, PreflightReplacesHeadersAlreadySet) {
  FakeRequest request("OPTIONS", "/x", {{"Origin", "http://a.example"}});
  RequestContext c(request.head, request.body, request.response);
  c.SetHeader("access-control-max-age", "5");
  const HandlerChain chain = {CORSMiddleware()};
  RunChain(chain, c);
  EXPECT_EQ(c.Writer().Header().Get("Access-Control-Max-Age"), "43200");
  EXPECT_TRUE(c.Writer().Written());
  // The abort has completed the header, and the 204 carries no body.
  EXPECT_EQ(c.Writer().Size(), 0u);
}

}  // namespace
}  // namespace kvstore::http
