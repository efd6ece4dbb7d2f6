/*
 * Turns a snapshot of counters and the pool's statistics into one text page, appended piece by
 * piece to a single string. Each metric family is written as a header followed by its samples, and
 * AppendSample reaches the right AppendNumber overload through the type of the value. Label values
 * are escaped in Label, so AppendSample takes label text that is ready to print. The functions
 * keep no state between calls.
 */
#include "admin/metrics_text.h"

#include <charconv>
#include <string_view>

namespace kvstore::admin {
namespace {

// Fixed notation, as short as reads back exactly: "0.0005" rather than "5e-04".
void AppendNumber(std::string& out, double value) {
  // Fixed notation of a double can run past 300 characters: the largest finite value has 309
  // digits, and tiny ones carry as many leading zeros. At 400 the conversion cannot run out of
  // room, so its error code is not consulted.
  char digits[400];
  const auto result =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  out.append(digits, result.ptr);
}

// The overloads cover exactly double, uint64_t and int64_t; a plain int would convert equally well
// to each, and the call would not compile.
void AppendNumber(std::string& out, std::uint64_t value) {
  // The largest value has 20 digits, so 24 characters always suffice.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void AppendNumber(std::string& out, std::int64_t value) {
  // The longest value is a minus sign and 19 digits.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// A label value as the exposition format quotes it: backslash, double quote and line feed
// escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
  out.push_back('"');
  for (const char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Must come once per family, before its samples. The help text is written unescaped, so it has to
// stay on one line and hold no backslash.
void AppendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Labels are the finished text between the braces, already quoted and joined by commas; when empty
// the braces are left out too, giving "name 3" rather than "name{} 3".
template <class Number>
void AppendSample(std::string& out, std::string_view name, std::string_view labels, Number value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  AppendNumber(out, value);
  out.push_back('\n');
}

// Gives one name="value" pair, so Label("le", "0.5") yields le="0.5". The name is copied as it
// stands, and only the value is escaped.
std::string Label(std::string_view name, std::string_view value) {
  std::string out(name);
  out.push_back('=');
  AppendLabelValue(out, value);
  return out;
}

// Walks the routes twice because the samples of one family must stay together: first the request
// counts, then the latency histogram. With no routes, both families still get their header lines.
void AppendRequests(std::string& out, const metrics::Snapshot& counters) {
  constexpr std::string_view kRequests = "kvstore_http_requests_total";
  AppendFamily(
      out, kRequests, "counter",
      "HTTP requests answered, by route (unmatched and redirect for the rest, unread for those "
      "refused while being read) and status.");
  for (const metrics::RouteSnapshot& route : counters.routes) {
    for (const auto& [status, count] : route.statuses) {
      AppendSample(out, kRequests,
                   Label("route", route.route) + "," + Label("status", std::to_string(status)),
                   count);
    }
  }

  constexpr std::string_view kLatency = "kvstore_http_request_duration_seconds";
  AppendFamily(out, kLatency, "histogram",
               "Time from dispatch to the end of the handler chain, by route.");
  for (const metrics::RouteSnapshot& route : counters.routes) {
    const std::string route_label = Label("route", route.route);
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < route.latency.size(); ++b) {
      // The snapshot counts each request in one bucket, but the format wants each bucket to
      // include the ones below it: counts of 1, 0 and 2 come out as 1, 1 and 3.
      cumulative += route.latency[b];
      std::string le;
      // An index past the last bound is the overflow bucket, which has no upper limit of its own
      // and is labelled +Inf.
      if (b < metrics::kLatencyBounds.size()) {
        AppendNumber(le, metrics::kLatencyBounds[b]);
      } else {
        le = "+Inf";
      }
      AppendSample(out, std::string(kLatency) + "_bucket", route_label + "," + Label("le", le),
                   cumulative);
    }
    // Nanoseconds become seconds, the unit the family's name promises: 1500000000 is written as
    // 1.5.
    AppendSample(out, std::string(kLatency) + "_sum", route_label,
                 static_cast<double>(route.latency_nanoseconds) / 1e9);
    // After the loop the running total covers every bucket, so the count equals the +Inf sample,
    // as a histogram requires.
    AppendSample(out, std::string(kLatency) + "_count", route_label, cumulative);
  }

  AppendFamily(out, "kvstore_http_request_body_bytes_total", "counter",
               "Bytes of request bodies read.");
  AppendSample(out, "kvstore_http_request_body_bytes_total", "", counters.request_body_bytes);
  AppendFamily(out, "kvstore_http_response_body_bytes_total", "counter",
               "Bytes of response bodies written.");
  AppendSample(out, "kvstore_http_response_body_bytes_total", "", counters.response_body_bytes);
}

// A table keeps each gauge's name, help and value side by side, so a new gauge is one more row.
// The values are int64_t, which selects the signed AppendNumber.
void AppendPool(std::string& out, const mysql::Pool::Stats& pool) {
  const struct {
    std::string_view name;
    std::string_view help;
    std::int64_t value;
  } gauges[] = {
      {"kvstore_db_pool_open_connections", "Open database connections (idle, in use or opening).",
       pool.open},
      {"kvstore_db_pool_idle_connections", "Idle database connections kept in the pool.",
       pool.idle},
      {"kvstore_db_pool_in_use_connections", "Database connections leased or being opened.",
       pool.in_use},
      {"kvstore_db_pool_waiting_callers", "Callers waiting for a database connection.",
       pool.waiting},
  };
  for (const auto& gauge : gauges) {
    AppendFamily(out, gauge.name, "gauge", gauge.help);
    AppendSample(out, gauge.name, "", gauge.value);
  }
}

}  // namespace

std::string RenderMetrics(const metrics::Snapshot& counters, const mysql::Pool::Stats& pool) {
  std::string out;
  AppendRequests(out, counters);
  AppendPool(out, pool);

  constexpr std::string_view kDatabaseErrors = "kvstore_db_errors_total";
  AppendFamily(out, kDatabaseErrors, "counter", "Failed database calls, by operation.");
  // The enumerator's value is the index into the counter array. The list is written out by hand,
  // so a new operation shows up only once it is added here; those listed are printed even at zero,
  // so their series exist before the first error.
  for (const auto operation :
       {metrics::DatabaseOperation::kGetValue, metrics::DatabaseOperation::kSetValue,
        metrics::DatabaseOperation::kPing}) {
    AppendSample(out, kDatabaseErrors, Label("operation", metrics::Name(operation)),
                 counters.database_errors[static_cast<std::size_t>(operation)]);
  }

  constexpr std::string_view kRefusals = "kvstore_token_refusals_total";
  AppendFamily(out, kRefusals, "counter", "Requests refused by the token check, by reason.");
  // Listed by hand and indexed by enumerator in the same way as the operations above.
  for (const auto reason : {metrics::TokenRefusal::kMalformed, metrics::TokenRefusal::kBadSignature,
                            metrics::TokenRefusal::kExpired, metrics::TokenRefusal::kNotYetValid,
                            metrics::TokenRefusal::kUnknownKey, metrics::TokenRefusal::kBadIssuer,
                            metrics::TokenRefusal::kBadAudience}) {
    AppendSample(out, kRefusals, Label("reason", metrics::Name(reason)),
                 counters.token_refusals[static_cast<std::size_t>(reason)]);
  }

  constexpr std::string_view kRateLimited = "kvstore_rate_limited_total";
  constexpr std::string_view kRateLimitEntries = "kvstore_rate_limit_entries";
  // Shared by the two families below, which are written in separate loops so that neither family's
  // samples are split by the other's.
  constexpr metrics::RateLimitScope kScopes[] = {metrics::RateLimitScope::kAddress,
                                                 metrics::RateLimitScope::kUser};
  AppendFamily(out, kRateLimited, "counter", "Requests answered 429 by a rate limit, by scope.");
  for (const auto scope : kScopes) {
    AppendSample(out, kRateLimited, Label("scope", metrics::Name(scope)),
                 counters.rate_limited[static_cast<std::size_t>(scope)]);
  }
  AppendFamily(out, kRateLimitEntries, "gauge",
               "Clients (addresses or users) whose rate-limit state is held, by scope.");
  for (const auto scope : kScopes) {
    AppendSample(out, kRateLimitEntries, Label("scope", metrics::Name(scope)),
                 counters.rate_limit_entries[static_cast<std::size_t>(scope)]);
  }
  constexpr std::string_view kShortages = "kvstore_http_accept_descriptor_shortage_total";
  AppendFamily(out, kShortages, "counter",
               "Accepts that failed for want of a file descriptor (EMFILE, ENFILE).");
  AppendSample(out, kShortages, "", counters.accept_descriptor_shortages);

  // Carries the conventional Prometheus name for process start time, hence no kvstore_ prefix.
  AppendFamily(out, "process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch in seconds.");
  AppendSample(out, "process_start_time_seconds", "", counters.start_time_seconds);
  return out;
}

}  // namespace kvstore::admin
