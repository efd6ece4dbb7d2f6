/*
 * Fills a snapshot by hand, renders it together with pool statistics, and checks the resulting
 * text line by line. The values are chosen so that escaping, bucket accumulation, unit conversion
 * and zero-valued samples each show up in an expected line. Expected lines are matched whole
 * through HasLine, and their order in the text is not checked.
 */
#include "admin/metrics_text.h"

#include <gtest/gtest.h>

namespace kvstore::admin {
namespace {

// Matches a complete line, so an expected value of 3 is not satisfied by 31. The second test
// covers the first line of the text, which has no line feed before it.
bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.starts_with(line + "\n");
}

TEST(RenderMetrics, CumulativeBucketsEscapedLabelsAndEveryFamilyTyped) {
  metrics::Snapshot snapshot;
  metrics::RouteSnapshot& route = snapshot.routes.emplace_back();
  // Holds a quote and a backslash, both of which must be escaped in the label.
  route.route = "/a\"b\\c";
  route.statuses = {{200, 3}, {500, 1}};
  // Counts of 1 in the first bucket, 2 in the third and 1 in the last must accumulate to 1, 1, 3,
  // stay at 3 through the bound of 10, and reach 4 at +Inf.
  route.latency[0] = 1;
  route.latency[2] = 2;
  route.latency.back() = 1;
  route.latency_nanoseconds = 1'500'000'000;
  // Only some array slots are set; the others are expected to print as 0, as with unknown_key
  // below.
  snapshot.token_refusals[static_cast<std::size_t>(metrics::TokenRefusal::kNotYetValid)] = 7;
  snapshot.token_refusals[static_cast<std::size_t>(metrics::TokenRefusal::kBadAudience)] = 4;
  snapshot.database_errors[static_cast<std::size_t>(metrics::DatabaseOperation::kPing)] = 2;
  snapshot.rate_limited[static_cast<std::size_t>(metrics::RateLimitScope::kUser)] = 4;
  snapshot.rate_limit_entries[static_cast<std::size_t>(metrics::RateLimitScope::kAddress)] = 9;
  snapshot.start_time_seconds = 1700000000.5;
  const std::string text =
      RenderMetrics(snapshot, {.open = 5, .idle = 2, .in_use = 3, .waiting = 1});

  // A raw string, so the backslashes here are the very characters expected in the output.
  const std::string label = R"(route="/a\"b\\c")";
  for (const std::string& line : {
           R"(kvstore_http_requests_total{)" + label + R"(,status="200"} 3)",
           R"(kvstore_http_requests_total{)" + label + R"(,status="500"} 1)",
           R"(kvstore_http_request_duration_seconds_bucket{)" + label + R"(,le="0.0005"} 1)",
           R"(kvstore_http_request_duration_seconds_bucket{)" + label + R"(,le="0.001"} 1)",
           R"(kvstore_http_request_duration_seconds_bucket{)" + label + R"(,le="0.0025"} 3)",
           R"(kvstore_http_request_duration_seconds_bucket{)" + label + R"(,le="10"} 3)",
           R"(kvstore_http_request_duration_seconds_bucket{)" + label + R"(,le="+Inf"} 4)",
           R"(kvstore_http_request_duration_seconds_sum{)" + label + R"(} 1.5)",
           R"(kvstore_http_request_duration_seconds_count{)" + label + R"(} 4)",
           std::string("kvstore_db_pool_in_use_connections 3"),
           std::string("kvstore_db_pool_waiting_callers 1"),
           std::string(R"(kvstore_db_errors_total{operation="ping"} 2)"),
           std::string(R"(kvstore_db_errors_total{operation="get_value"} 0)"),
           std::string(R"(kvstore_token_refusals_total{reason="not_yet_valid"} 7)"),
           std::string(R"(kvstore_token_refusals_total{reason="bad_audience"} 4)"),
           std::string(R"(kvstore_token_refusals_total{reason="unknown_key"} 0)"),
           std::string(R"(kvstore_rate_limited_total{scope="user"} 4)"),
           std::string(R"(kvstore_rate_limited_total{scope="address"} 0)"),
           std::string(R"(kvstore_rate_limit_entries{scope="address"} 9)"),
           std::string("process_start_time_seconds 1700000000.5"),
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
  // Checks the type as well as the name, since a gauge declared as a counter would be misread by
  // the scraper.
  for (const char* family :
       {"kvstore_http_requests_total counter", "kvstore_http_request_duration_seconds histogram",
        "kvstore_http_request_body_bytes_total counter", "kvstore_db_pool_open_connections gauge",
        "kvstore_token_refusals_total counter", "kvstore_rate_limited_total counter",
        "kvstore_rate_limit_entries gauge", "process_start_time_seconds gauge"}) {
    EXPECT_TRUE(HasLine(text, std::string("# TYPE ") + family)) << family;
  }
  // The exposition format requires the last line to end with a line feed too.
  EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace kvstore::admin
