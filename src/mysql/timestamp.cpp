#include "mysql/timestamp.h"

#include <charconv>
#include <cstdio>

namespace kvstore::mysql {

namespace {

bool ReadNumber(std::string_view& text, std::size_t digits, int& out) {
  if (text.size() < digits) {
    return false;
  }
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') {
      return false;
    }
    out = out * 10 + (c - '0');
  }
  text.remove_prefix(digits);
  return true;
}

bool Expect(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::string FormatTimestamp(Timestamp t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day date(day);
  auto since_midnight = t - day;
  hh_mm_ss<nanoseconds> time(since_midnight);
  char out[40];
  int n = std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  if (since_midnight == nanoseconds::zero()) {
    return std::string(out, static_cast<std::size_t>(n));
  }
  n += std::snprintf(out + n, sizeof out - static_cast<std::size_t>(n), " %02d:%02d:%02d",
                     static_cast<int>(time.hours().count()),
                     static_cast<int>(time.minutes().count()),
                     static_cast<int>(time.seconds().count()));
  long long fraction = time.subseconds().count();
  if (fraction != 0) {
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    n += std::snprintf(out + n, sizeof out - static_cast<std::size_t>(n), ".%0*lld", width,
                       fraction);
  }
  return std::string(out, static_cast<std::size_t>(n));
}

Result<Timestamp> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  std::string_view rest = text;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  long long fraction = 0;
  bool ok = ReadNumber(rest, 4, y) && Expect(rest, '-') && ReadNumber(rest, 2, mo) &&
            Expect(rest, '-') && ReadNumber(rest, 2, d);
  if (ok && !rest.empty()) {
    ok = Expect(rest, ' ') && ReadNumber(rest, 2, h) && Expect(rest, ':') &&
         ReadNumber(rest, 2, mi) && Expect(rest, ':') && ReadNumber(rest, 2, s);
    if (ok && !rest.empty()) {
      ok = Expect(rest, '.') && !rest.empty() && rest.size() <= 9;
      for (std::size_t i = 0; ok && i < 9; ++i) {
        int digit = 0;
        if (i < rest.size()) {
          std::string_view one = rest.substr(i, 1);
          ok = ReadNumber(one, 1, digit);
        }
        fraction = fraction * 10 + digit;
      }
    }
  }
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ok || !date.ok() || h > 23 || mi > 59 || s > 59) {
    return Fail("invalid DATETIME value \"" + std::string(text) + "\"");
  }
  return sys_days(date) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(fraction);
}

}  // namespace kvstore::mysql
