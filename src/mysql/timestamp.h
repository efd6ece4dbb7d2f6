#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kvstore::mysql {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The text a timestamp parameter travels as, in UTC: "2006-01-02 15:04:05.999999999" with
// trailing zeros of the fraction removed, no fraction when it is zero, and the date alone at
// exactly midnight.
std::string FormatTimestamp(Timestamp t);

// The parts of a DATETIME or TIMESTAMP value as the binary protocol carries them.
struct DatetimeParts {
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned long microsecond = 0;
};

// The text Connector/C makes of such a value fetched as a string, for a column of `decimals`
// fraction digits (0 to 6): "YYYY-MM-DD HH:MM:SS", then, when decimals is not 0, "." and the
// six-digit microseconds cut to `decimals` digits. Zero dates and zero parts are written as they
// come ("0000-00-00 00:00:00").
std::string FormatDatetime(const DatetimeParts& parts, unsigned decimals);

// Reads a DATETIME value as the server sends it ("YYYY-MM-DD", optionally followed by
// " HH:MM:SS" and up to nine fraction digits) as UTC wall-clock time.
Result<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace kvstore::mysql
