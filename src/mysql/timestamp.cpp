/*
 * Converts between timestamps and MySQL's date-time text digit by digit, without printf or locale.
 * Formatting moves a write pointer along a stack buffer. Parsing eats a string_view from the
 * front, each helper removing what it matched, so the steps chain with && and stop at the first
 * mismatch. ParseTimestamp reads FormatTimestamp's text back to the same value.
 */
#include "mysql/timestamp.h"

namespace kvstore::mysql {

namespace {

// Takes exactly `digits` digits, no sign or spaces. On failure `text` is unchanged, but `out` may
// hold a partial number.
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

// Writes `value` (not negative) in decimal, zero-padded on the left to `width` digits, as
// printf's "%0*u" does; `out` needs room for 20 digits.
char* WriteDigits(char* out, unsigned long long value, int width) {
  int digits = 1;
  for (unsigned long long rest = value / 10; rest != 0; rest /= 10) ++digits;
  // The width only pads and never cuts: 7 at width 2 gives "07", 12345 at width 4 keeps five
  // digits.
  if (digits < width) digits = width;
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + digits;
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
  // floor rounds down before 1970 too, so since_midnight is never negative: one nanosecond before
  // the epoch is 23:59:59.999999999 on 1969-12-31.
  const auto day = floor<days>(t);
  const year_month_day date(day);
  const auto since_midnight = t - day;
  const hh_mm_ss<nanoseconds> time(since_midnight);
  // "YYYY-MM-DD HH:MM:SS.fffffffff"; a Timestamp's years all have four digits.
  char out[64];
  char* end = out;
  end = WriteDigits(end, static_cast<unsigned long long>(static_cast<int>(date.year())), 4);
  *end++ = '-';
  end = WriteDigits(end, static_cast<unsigned>(date.month()), 2);
  *end++ = '-';
  end = WriteDigits(end, static_cast<unsigned>(date.day()), 2);
  if (since_midnight != nanoseconds::zero()) {
    *end++ = ' ';
    end = WriteDigits(end, static_cast<unsigned long long>(time.hours().count()), 2);
    *end++ = ':';
    end = WriteDigits(end, static_cast<unsigned long long>(time.minutes().count()), 2);
    *end++ = ':';
    end = WriteDigits(end, static_cast<unsigned long long>(time.seconds().count()), 2);
    auto fraction = static_cast<unsigned long long>(time.subseconds().count());
    if (fraction != 0) {
      int width = 9;
      // Ends because the fraction is not 0. 5000000 becomes 5 with width 3, written ".005".
      while (fraction % 10 == 0) {
        fraction /= 10;
        --width;
      }
      *end++ = '.';
      end = WriteDigits(end, fraction, width);
    }
  }
  return std::string(out, end);
}

std::string FormatDatetime(const DatetimeParts& parts, unsigned decimals) {
  // Seven numbers of up to 20 digits and their separators.
  char out[160];
  char* end = out;
  end = WriteDigits(end, parts.year, 4);
  *end++ = '-';
  end = WriteDigits(end, parts.month, 2);
  *end++ = '-';
  end = WriteDigits(end, parts.day, 2);
  *end++ = ' ';
  end = WriteDigits(end, parts.hour, 2);
  *end++ = ':';
  end = WriteDigits(end, parts.minute, 2);
  *end++ = ':';
  end = WriteDigits(end, parts.second, 2);
  if (decimals != 0) {
    char* fraction = end;
    *end++ = '.';
    end = WriteDigits(end, parts.microsecond, 6);
    // Steps back over the surplus digits, cutting without rounding: 999999 with 3 decimals gives
    // ".999".
    if (decimals < 6) end = fraction + 1 + decimals;
  }
  return std::string(out, end);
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
      // Always nine rounds, missing digits counting as 0, to arrive at nanoseconds: ".5" gives
      // 500000000.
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
  // date.ok() turns away days the calendar lacks, such as February 30 and the zero date, which
  // FormatDatetime does write.
  if (!ok || !date.ok() || h > 23 || mi > 59 || s > 59) {
    return Fail("invalid DATETIME value \"" + std::string(text) + "\"");
  }
  return sys_days(date) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(fraction);
}

}  // namespace kvstore::mysql
