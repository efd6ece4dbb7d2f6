#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "log/log.h"

namespace kvstore::log::internal {

// kJson: one JSON object per line, for log shippers; the same pairs as the plain layout.
enum class Layout { kPlain, kColoured, kJson };

// RFC 3339 in the process's local zone, to whole seconds: "2024-05-01T12:00:00+02:00", or with Z
// when the local offset is zero.
std::string FormatTime(std::time_t time);

// One whole line, newline included. Fields are written in ascending byte order of their keys.
std::string FormatLine(Layout layout, std::time_t time, Level level, std::string_view message,
                       const Fields& fields);

}  // namespace kvstore::log::internal
