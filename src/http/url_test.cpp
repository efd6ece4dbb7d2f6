/*
 * Checks the URL helpers, mostly through tables that pair one input with its expected output. The
 * rows sit where rules meet, such as an escaped slash beside a literal plus, or a malformed value
 * before a good one of the same name. Failure messages in the tables carry the input, which tells
 * a broken row from its neighbours.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace kvstore::http {
namespace {

TEST(ParseTargetTest, DecodesPathButKeepsItUncleanedAndQueryRaw) {
  const struct {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/api/v1/storage/%67et?key=a%20b", "/api/v1/storage/get", "key=a%20b"},
      {"//api/v1/./x/", "//api/v1/./x/", ""},
      {"/a%2Fb+c", "/a/b+c", ""},
      {"/?", "/", ""},
      {"http://example.com/p?q=1", "/p", "q=1"},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start with junk, so a row without a query, such as "*", also proves that old
    // contents are overwritten.
    std::string path = "left over";
    std::string_view query = "left over";
    ASSERT_TRUE(ParseTarget(c.target, path, query)) << c.target;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
  // In turn: digits that are not hex, one digit missing, and both missing.
  for (const char* bad : {"/%zz", "/a%4", "/%"}) {
    std::string path;
    std::string_view query;
    EXPECT_FALSE(ParseTarget(bad, path, query)) << bad;
  }
}

TEST(QueryValueTest, FollowsTheQueryDecodingRules) {
  const struct {
    const char* query;
    const char* name;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"key=a", "key", "a"},
      {"key=a+b%21", "key", "a b!"},
      {"key=first&key=second", "key", "first"},
      {"&&key=x&", "key", "x"},
      {"key=a;b&key=c", "key", "c"},
      {"key=%zz&key=ok", "key", "ok"},
      {"k%65y=v", "key", "v"},
      {"key", "key", ""},
      {"key=a=b", "key", "a=b"},
      {"other=1", "key", nullptr},
      {"", "key", nullptr},
  };
  for (const auto& c : cases) {
    const auto value = QueryValue(c.query, c.name);
    // Absence and emptiness are kept apart: "key" alone must yield an empty string, "other=1" no
    // value.
    if (c.want == nullptr) {
      EXPECT_FALSE(value) << c.query;
    } else {
      ASSERT_TRUE(value) << c.query;
      EXPECT_EQ(*value, c.want) << c.query;
    }
  }
}

TEST(CleanPathTest, ResolvesDotsAndSlashes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},        {"//a///b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},    {"a/../../b", "../b"}, {"prefix", "prefix"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(EscapePathTest, EscapesOnlyWhatAPathCannotHold) {
  // The "ü" is two bytes in UTF-8, C3 and BC, and each is escaped by itself.
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/a-b_c.~$&+,:;=@"), "/a-b_c.~$&+,:;=@");
}

}  // namespace
}  // namespace kvstore::http
