/*
 * Formats a nanosecond count by picking the unit from its size: ns, µs or ms below one second,
 * then hours, minutes and seconds. AppendFixed prints the parts that can have a fraction,
 * AppendInt the whole numbers.
 */
#include "http/duration_text.h"

#include <charconv>

namespace kvstore::http {
namespace {

void AppendInt(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// `value` in units of 10^-digits: the whole part, then "." and the fraction without trailing
// zeros (no point when the fraction is zero).
void AppendFixed(std::string& out, std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  AppendInt(out, value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  int width = digits;
  // Each zero dropped narrows the width. For 100050000 with 6 digits the fraction 50000 becomes 5
  // with width 2, so one "0" is put back in front and the result is 100.05.
  while (fraction % 10 == 0) {
    fraction /= 10;
    --width;
  }
  out.push_back('.');
  const std::string text = std::to_string(fraction);
  out.append(static_cast<std::size_t>(width) - text.size(), '0');
  out.append(text);
}

}  // namespace

void AppendDuration(std::string& out, std::int64_t nanoseconds) {
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64, whose
    // negation does not fit the signed type.
    u = 0 - u;
  }
  if (u == 0) {
    out.append("0s");
  } else if (u < 1000) {
    AppendInt(out, u);
    out.append("ns");
  } else if (u < 1000000) {
    AppendFixed(out, u, 3);
    out.append("\xC2\xB5s");
  } else if (u < 1000000000) {
    AppendFixed(out, u, 6);
    out.append("ms");
  } else {
    const std::uint64_t seconds_total = u / 1000000000;
    const std::uint64_t hours = seconds_total / 3600;
    const std::uint64_t minutes = seconds_total / 60 % 60;
    if (hours > 0) {
      AppendInt(out, hours);
      out.push_back('h');
    }
    // Tests the total, not `minutes`, so that an hour keeps its zero minutes: 3605 s gives
    // "1h0m5s".
    if (seconds_total >= 60) {
      AppendInt(out, minutes);
      out.push_back('m');
    }
    AppendFixed(out, u % 60000000000, 9);
    out.push_back('s');
  }
}

}  // namespace kvstore::http
