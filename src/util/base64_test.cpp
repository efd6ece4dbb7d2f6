#include "util/base64.h"

#include <gtest/gtest.h>

#include <optional>

namespace kvstore::util {
namespace {

struct DecodeCase {
  std::string_view text;
  std::optional<std::string_view> bytes;  // none: an error at `bad_byte`
  std::size_t bad_byte = 0;
};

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

}  // namespace
}  // namespace kvstore::util
