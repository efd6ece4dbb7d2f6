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

}  // namespace
}  // namespace kvstore::text
