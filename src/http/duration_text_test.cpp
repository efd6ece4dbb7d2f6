/*
 * Checks AppendDuration against a table of nanosecond counts and texts, with values around the
 * unit changes (999 and 1000 ns, just over 59 s and 60 s) and with zeros inside and at the end of
 * fractions.
 */
#include "http/duration_text.h"

#include <gtest/gtest.h>

namespace kvstore::http {
namespace {

TEST(AppendDurationTest, MatchesTheAccessLogForms) {
  constexpr std::int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS,
                         kH = 60 * kMin;
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1 * kUs, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1234, "1.234\xC2\xB5s"},
      {1 * kMs, "1ms"},
      {12345678, "12.345678ms"},
      {100 * kMs + 50 * kUs, "100.05ms"},
      {1 * kS, "1s"},
      {1500 * kMs, "1.5s"},
      {59 * kS + 1, "59.000000001s"},
      {60 * kS, "1m0s"},
      {2 * kMin + 3 * kS, "2m3s"},
      {1 * kH + 5 * kS, "1h0m5s"},
      {25 * kH + 61 * kS, "25h1m1s"},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that the text is appended and earlier content is kept.
    std::string out = "x";
    AppendDuration(out, c.ns);
    EXPECT_EQ(out, std::string("x") + c.text) << c.ns;
  }
}

}  // namespace
}  // namespace kvstore::http
