#pragma once

#include <cstdint>
#include <string>

namespace kvstore::http {

// Appends a duration in nanoseconds the way the access log shows it: "0s", "750ns", "1.5µs",
// "12.345ms", "1.5s", "2m3s", "1h0m5s"; fractions without trailing zeros.
void AppendDuration(std::string& out, std::int64_t nanoseconds);

}  // namespace kvstore::http
