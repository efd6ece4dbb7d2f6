/*
 * Checks the text form of a timestamp in both directions against tables of fixed cases. Expected
 * time points come from At, not from the code under test, so formatting and parsing are each
 * checked on their own.
 */
#include "mysql/timestamp.h"

#include <gtest/gtest.h>

namespace kvstore::mysql {
namespace {

using namespace std::chrono;

// Adds the parts up without range checks; ns is the whole sub-second part, so 123'000'000 is .123.
Timestamp At(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// Trailing zeros of the fraction go, and a time of exactly midnight goes altogether. The 1969 case
// has a negative count since the epoch, yet its fraction still counts forward from the second.
TEST(TimestampTest, FormatsAsServerText) {
  struct {
    Timestamp t;
    const char* text;
  } cases[] = {
      {At(2026, 12, 21, 7, 50, 20, 123'000'000), "2026-12-21 07:50:20.123"},
      {At(2026, 12, 21, 7, 50, 20, 0), "2026-12-21 07:50:20"},
      {At(2026, 1, 2, 3, 4, 5, 1), "2026-01-02 03:04:05.000000001"},
      {At(2026, 1, 2, 3, 4, 5, 120'000), "2026-01-02 03:04:05.00012"},
      {At(2026, 1, 2, 0, 0, 0, 0), "2026-01-02"},
      {At(2026, 1, 2, 0, 0, 0, 5'000'000), "2026-01-02 00:00:00.005"},
      {At(1999, 3, 4, 23, 59, 59, 999'999'999), "1999-03-04 23:59:59.999999999"},
      {At(1969, 12, 31, 23, 59, 59, 990'000'000), "1969-12-31 23:59:59.99"},
      {At(1677, 9, 22, 0, 0, 0, 0), "1677-09-22"},
      {At(2262, 4, 11, 23, 47, 16, 854'775'807), "2262-04-11 23:47:16.854775807"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimestamp(c.t), c.text);
  }
}

TEST(TimestampTest, ParsesServerText) {
  struct {
    const char* text;
    Timestamp t;
  } cases[] = {
      {"2026-12-21 07:50:20.123000", At(2026, 12, 21, 7, 50, 20, 123'000'000)},
      {"2026-12-21 07:50:20", At(2026, 12, 21, 7, 50, 20, 0)},
      {"2026-12-21", At(2026, 12, 21, 0, 0, 0, 0)},
      {"2026-12-21 07:50:20.000000001", At(2026, 12, 21, 7, 50, 20, 1)},
  };
  for (const auto& c : cases) {
    Result<Timestamp> t = ParseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.t) << c.text;
  }
  // Among these are a day missing from the calendar and a fraction of ten digits, one more than
  // nanoseconds hold.
  for (const char* bad : {"", "2026-13-01", "2026-02-30", "2026-12-21T07:50:20", "2026-12-21 07:50",
                          "2026-12-21 07:50:20.", "2026-12-21 07:50:20.1234567890",
                          "2026-12-21 24:00:00", "0000-00-00 00:00:00"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace kvstore::mysql
