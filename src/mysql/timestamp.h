#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kvstore::mysql {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The text a timestamp parameter travels as, in UTC: "2006-01-02 15:04:05.999999999" with
// trailing zeros of the fraction removed, no fraction when it is zero, and the date alone at
// exactly midnight.
std::string FormatTimestamp(Timestamp t);

// Reads a DATETIME value as the server sends it ("YYYY-MM-DD", optionally followed by
// " HH:MM:SS" and up to nine fraction digits) as UTC wall-clock time.
Result<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace kvstore::mysql
