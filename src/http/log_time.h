#pragma once

#include <ctime>
#include <string_view>

namespace kvstore::http {

// Local time as "2006/01/02 - 15:04:05", formatted once per second per thread.
std::string_view LogTime(std::time_t now);

// Local time as "2006/01/02 15:04:05" (the recovery report's line prefix).
std::string_view LogDateTime(std::time_t now);

}  // namespace kvstore::http
