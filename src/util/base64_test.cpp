/*
 * Checks the Base64 encoder and both decoders against tables of literal inputs, covering accepted
 * text as well as the exact byte offset reported for refused text. Each decoding test walks its
 * tables and hands every row, with the decoder's result, to one shared checker, so both decoders
 * are held to the same form of error message. The earlier tests use short inputs; the last one
 * sets irregular text next to whole groups, where an offset must still count from the start of the
 * input, line breaks included.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <optional>

namespace kvstore::util {
namespace {

struct DecodeCase {
  std::string_view text;
  // An engaged but empty text is a success that yields no bytes, so {"", ""} expects decoding to
  // work, unlike nullopt.
  std::optional<std::string_view> bytes;  // none: an error at `bad_byte`
  std::size_t bad_byte = 0;
};

// The ASSERTs come before `got` is read as a value or an error, since reading the one it does not
// hold is undefined. They return from this helper only, so the caller's loop goes on to the next
// row, and the trace names the input that failed.
void ExpectDecodes(const DecodeCase& c, const Result<std::string>& got) {
  SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
  if (c.bytes) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.bytes);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.bad_byte));
  }
}

TEST(Base64Test, EncodesWithPadding) {
  // The last row reaches both characters in which the alphabets differ: fb ff splits into 62, 63
  // and 60, which is "+/8" here and "-_8" in the URL-safe form.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Base64Encode(bytes), text);
}

TEST(Base64Test, StandardDecodeNeedsWholePaddedGroups) {
  // "Zh" is 25 and 33, bits 011001 100001: the first eight make "f" and the last four are dropped.
  // Input that ends where a second "=" is due is reported at its length, so "Zg=" gives 3.
  const DecodeCase cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"+/8=", "\xfb\xff"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"\nZ\rg=\n=\r\n", "f"},
      {"Zh==", "f"},  // low bits without data may be set
      {"Zg", std::nullopt, 0},
      {"Zm9vY", std::nullopt, 4},
      {"Zg=", std::nullopt, 3},
      {"Zg=x", std::nullopt, 2},
      {"Zg==x", std::nullopt, 4},
      {"Zm8=Zm8=", std::nullopt, 4},
      {"Zm9v=", std::nullopt, 4},
      {"Z===", std::nullopt, 1},
      {"Zm9*", std::nullopt, 3},
      {"-_8=", std::nullopt, 0},
      {"Zm 9v", std::nullopt, 2},
  };
  for (const DecodeCase& c : cases) ExpectDecodes(c, Base64Decode(c.text));
}

TEST(Base64Test, UrlDecodeRefusesPadding) {
  // A lone last character carries six bits, too few for a byte, so "Z" is refused while "Zg" with
  // its twelve bits gives one byte.
  const DecodeCase cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9vYg", "foob"},
      {"-_8", "\xfb\xff"},
      {"Zm\r\n9v", "foo"},
      {"Zh", "f"},
      {"Z", std::nullopt, 0},
      {"Zm9vY", std::nullopt, 4},
      {"Zg==", std::nullopt, 2},
      {"Zm9v=", std::nullopt, 4},
      {"+/8", std::nullopt, 0},
  };
  for (const DecodeCase& c : cases) ExpectDecodes(c, Base64UrlDecode(c.text));
}

// Whole groups of four are decoded on a fast path; these inputs put line breaks, padding, bad
// bytes and short tails after, inside and between such groups. The expected offsets are those of
// the character-by-character rules, which the fast path must hand over to unchanged.
TEST(Base64Test, FastPathHandsOverEveryIrregularGroup) {
  // The row with a NUL states its length of 13 because a view made from the bare literal would end
  // at the NUL and decode without error.
  const DecodeCase standard[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYmFyZg==", "foobarf"},
      {"Zm9vYmFyZm8=", "foobarfo"},
      {"Zm9vYmFyZg=\n=", "foobarf"},
      {"Zm9vYmFyZg=\r\n=\n", "foobarf"},
      {"Zm9vYmFyZg=x", std::nullopt, 10},
      {"Zm9vYmFyZg==x", std::nullopt, 12},
      {"Zm9vYmFyZg==\nx", std::nullopt, 13},
      {"Zm9vYmFyZg==\r\n", "foobarf"},
      {"Zm9vYm=yZm9v", std::nullopt, 6},
      {"Zm9vY===Zm9v", std::nullopt, 5},
      {"Zm9vZ=Zm9v", std::nullopt, 5},
      {"Zm9vYmFyZg=", std::nullopt, 11},
      {"Zm9vYmFyZg", std::nullopt, 8},
      {"Zm9vYmFyZ", std::nullopt, 8},
      {"Zm9vYmFyZm8", std::nullopt, 8},
      {"Zm9v\nYmFy", "foobar"},
      {"Zm9vY\nmFy", "foobar"},
      {"Zm9vYm\r\nFy", "foobar"},
      {"Zm9vYmF\ny", "foobar"},
      {"Zm9vYmFy\n", "foobar"},
      {"\nZm9vYmFy", "foobar"},
      {"Zm9vYmFyZm9vYmFy\r\nZm9vYmFyZm9vYmFy\r\n", "foobarfoobarfoobarfoobar"},
      {"Zm9vYmFyZ\nm8=", "foobarfo"},
      {"Zm9vYmFyZm\n8=", "foobarfo"},
      {"Zm9vYmFyZm8\n=", "foobarfo"},
      {"Zm9vYmFy====", std::nullopt, 8},
      {"Zm9vYmFyZm8==", std::nullopt, 12},
      {"Zm9vYmFy*m9v", std::nullopt, 8},
      {"Zm9vYmF*", std::nullopt, 7},
      {"Zm9v-_8=", std::nullopt, 4},
      {"Zm9vYmFy\n\n", "foobar"},
      {"Zm9vYmFyZm9vYmFyZh==", "foobarfoobarf"},
      {"Zm9vYmFyZm9=", "foobarfo"},
      {"Zm9vYmFyZg=\n", std::nullopt, 12},
      {"Zm9vYmFyZm8=Zm8=", std::nullopt, 12},
      {"Zm9vYmFy Zm9v", std::nullopt, 8},
      {std::string_view("Zm9vYmFy\0Zm9v", 13), std::nullopt, 8},
      {"Zm9vYmFy\xffZm9v", std::nullopt, 8},
  };
  for (const DecodeCase& c : standard) ExpectDecodes(c, Base64Decode(c.text));
  // A tail cut short is expected at the input length less the characters it holds: "Zm9vYmFyZ"
  // gives 9 - 1 = 8, and a line break after it makes that 10 - 1 = 9.
  const DecodeCase url[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYmFyZg", "foobarf"},
      {"Zm9vYmFyZm8", "foobarfo"},
      {"Zm9vYmFyZ", std::nullopt, 8},
      {"Zm9vYmFyZg==", std::nullopt, 10},
      {"Zm9vYmFyZm8=", std::nullopt, 11},
      {"Zm9vYmFy=", std::nullopt, 8},
      {"Zm9v\nYmFy", "foobar"},
      {"Zm9vY\nmFy", "foobar"},
      {"Zm9vYmFyZ\ng", "foobarf"},
      {"Zm9vYmFyZ\n", std::nullopt, 9},
      {"Zm9vYmFy+/8", std::nullopt, 8},
      {"Zm9vYmFy-_8", "foobar\xfb\xff"},
      {"Zm9vYmFyZm8\r\n", "foobarfo"},
      {"Zm9vYm=y", std::nullopt, 6},
  };
  for (const DecodeCase& c : url) ExpectDecodes(c, Base64UrlDecode(c.text));
}

}  // namespace
}  // namespace kvstore::util
