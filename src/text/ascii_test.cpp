#include "text/ascii.h"

#include <gtest/gtest.h>

namespace kvstore::text {
namespace {

// The neighbours of the letters ('@' '[' '`' '{') and bytes above ASCII differ from a letter by
// the same bit as its other case, so a fold that only flips that bit, or one that follows a
// Latin-1 locale, matches them.
TEST(EqualFoldTest, FoldsOnlyAsciiLetters) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"Host", "Hosts", false},
      {"Host", "Hist", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC0", "\xE0", false},
      {"caf\xC3\x89", "caf\xC3\xA9", false},
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
}

TEST(AsciiCaseTest, ChangesOnlyAsciiLetters) {
  const std::string_view mixed = "Content-Type: @[`{ \xC3\x89\xC3\xA9 \xC0\xE0 az AZ";
  EXPECT_EQ(AsciiStrToLower(mixed), "content-type: @[`{ \xC3\x89\xC3\xA9 \xC0\xE0 az az");
  EXPECT_EQ(AsciiStrToUpper(mixed), "CONTENT-TYPE: @[`{ \xC3\x89\xC3\xA9 \xC0\xE0 AZ AZ");
}

// The bytes either side of each digit range are where an off-by-one shows.
TEST(HexDigitValueTest, ReadsBothCasesAndNothingElse) {
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},
      {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {'\xB0', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(HexDigitValue(c.c), c.value);
  }
}

}  // namespace
}  // namespace kvstore::text
