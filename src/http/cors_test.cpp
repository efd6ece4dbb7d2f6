#include "http/cors.h"

#include <gtest/gtest.h>

#include "http/test_support.h"

namespace kvstore::http {
namespace {

using testing::FakeRequest;
using testing::RunChain;

struct Outcome {
  int status;
  bool reached_next;
  std::vector<HeaderMap::Field> headers;
};

Outcome RunCors(std::string_view method, std::vector<http1::RequestHead::Field> fields,
                std::string_view target = "/api/v1/storage/set") {
  FakeRequest request(method, target, std::move(fields));
  RequestContext c(request.head, request.body, request.response);
  bool reached = false;
  const HandlerChain chain = {CORSMiddleware(),
                              [&reached](RequestContext&) -> boost::asio::awaitable<void> {
                                reached = true;
                                co_return;
                              }};
  RunChain(chain, c);
  const auto sent = c.Writer().Header().Fields();
  return {c.Status(), reached, {sent.begin(), sent.end()}};
}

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
    const Outcome outcome = RunCors(c.method, c.fields);
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.reached_next, c.reached_next) << c.name;
    EXPECT_EQ(outcome.headers, c.headers) << c.name;
  }
}

TEST(CORSMiddlewareTest, AnAbsoluteTargetNamesTheHost) {
  const Outcome same = RunCors("OPTIONS", {{"Host", "other"}, {"Origin", "http://svc:1"}},
                               "http://svc:1/api/v1/storage/set");
  EXPECT_EQ(same.status, 200);
  EXPECT_TRUE(same.reached_next);
  const Outcome cross = RunCors("OPTIONS", {{"Host", "svc:1"}, {"Origin", "http://svc:1"}},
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
  EXPECT_EQ(c.Writer().Size(), 0u);
}

}  // namespace
}  // namespace kvstore::http
