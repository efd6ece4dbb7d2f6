#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kvstore::text {
namespace {

TEST(IsValidUtf8Test, WholeTextsOnly) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"日本語 é ☃ \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},  // U+FFFD written out
      {std::string_view("a\0b", 3), true},
      {"\xff", false},
      {"ok\x80", false},            // a lone continuation byte
      {"\xe6\x97", false},          // cut inside a character
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace kvstore::text
