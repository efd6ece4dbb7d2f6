/*
 * Runs a table of byte strings through AppendQuoted and compares the whole quoted result, from
 * plain ASCII to malformed UTF-8.
 */
#include "text/quote.h"

#include <gtest/gtest.h>

namespace kvstore::text {
namespace {

TEST(AppendQuotedTest, EscapesLikeAGoQuotedString) {
  const struct {
    // A std::string, not a C string, so that one input can begin with a NUL byte.
    std::string in;
    const char* out;
  } cases[] = {
      {"/api/v1/storage/get?key=a", R"("/api/v1/storage/get?key=a")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xFF\xC3", R"("\xff\xc3")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  // Malformed bytes are expected back one by one, as \xff, while a written-out U+FFFD stays as it
  // is.
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace kvstore::text
