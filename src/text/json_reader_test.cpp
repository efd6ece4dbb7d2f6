/*
 * Exercises the JSON reader through ReadJson and Find, mostly with tables of input and expected
 * result. Syntax cases run under both trailing-text modes, and further tests cover the depth
 * limit, value kinds, re-reading nested text, duplicate names, string decoding and numbers outside
 * the range of a double. SCOPED_TRACE or a streamed message names the failing row in the table
 * loops.
 */
#include "text/json_reader.h"

#include <gtest/gtest.h>

namespace kvstore::text {
namespace {

// Rows where the two flags differ hold a complete value followed by something else. In "01" that
// value is the leading 0, while {"a":01} fails in both modes because the stray digit sits inside
// the object.
TEST(JsonReaderTest, Syntax) {
  const struct {
    std::string_view text;
    bool whole_ok;  // under kWhiteSpaceOnly
    bool first_ok;  // under kIgnored
  } cases[] = {
      {"{}", true, true},
      {" \t\r\n{\"a\":1} \n", true, true},
      {"{\"a\":[1,{\"b\":[true,false,null,\"x\",-0.5e-3]}],\"c\":{}}", true, true},
      {"{\"a\":1}x", false, true},
      {"{\"a\":1}{", false, true},
      {"nullx", false, true},
      {"01", false, true},
      {"", false, false},
      {"  \n", false, false},
      {"{\"a\":1", false, false},
      {"{\"a\":1,}", false, false},
      {"{,}", false, false},
      {"{\"a\" 1}", false, false},
      {"{a:1}", false, false},
      {"{\"a\":{1:2}}", false, false},
      {"[1,2,]", false, false},
      {"[1 2]", false, false},
      {"{\"a\":tru}", false, false},
      {"{\"a\":01}", false, false},
      {"{\"a\":nul", false, false},
      {"-", false, false},
      {"1.", false, false},
      {"1e", false, false},
      {"1e+5", true, true},
      {".5", false, false},
      {"+1", false, false},
      {"\"a\x01\"", false, false},
      {"\"\\q\"", false, false},
      {"\"\\u12G4\"", false, false},
      {"\"abc", false, false},
      {"\xef\xbb\xbf{}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadJson(c.text, JsonRest::kWhiteSpaceOnly).has_value(), c.whole_ok);
    EXPECT_EQ(ReadJson(c.text, JsonRest::kIgnored).has_value(), c.first_ok);
  }
}

// Checks both sides of the limit, once with arrays alone and once inside an object. The object is
// itself level 1, so 9999 arrays within it reach exactly 10000 and one more goes over.
TEST(JsonReaderTest, NestsTenThousandLevels) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(ReadJson(nested(10000), JsonRest::kWhiteSpaceOnly));
  EXPECT_FALSE(ReadJson(nested(10001), JsonRest::kWhiteSpaceOnly));
  EXPECT_TRUE(ReadJson("{\"a\":" + nested(9999) + "}", JsonRest::kWhiteSpaceOnly));
  EXPECT_FALSE(ReadJson("{\"a\":" + nested(10000) + "}", JsonRest::kWhiteSpaceOnly));
  // Far beyond the limit, refused without running out of stack.
  EXPECT_FALSE(ReadJson(std::string(1'000'000, '['), JsonRest::kIgnored));
}

// Reads one member of each kind, with both booleans, and then scalars and an empty array at the
// top level, where the document's own kind is the thing to check.
TEST(JsonReaderTest, KindsOfMembersAndTopLevel) {
  Result<JsonDocument> doc =
      ReadJson(R"({"s":"x","n":-2.5e2,"t":true,"f":false,"z":null,"a":[1],"o":{"k":1}})",
               JsonRest::kWhiteSpaceOnly);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->members.size(), 7u);
  const JsonKind kinds[] = {JsonKind::kString, JsonKind::kNumber, JsonKind::kBool,  JsonKind::kBool,
                            JsonKind::kNull,   JsonKind::kArray,  JsonKind::kObject};
  // Members are compared by position, so this also pins down that they keep input order.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(doc->members[i].value.kind, kinds[i]) << i;
  EXPECT_EQ(doc->members[1].value.number, -250);
  EXPECT_TRUE(doc->members[2].value.boolean);
  EXPECT_FALSE(doc->members[3].value.boolean);

  const std::pair<std::string_view, JsonKind> tops[] = {{"null", JsonKind::kNull},
                                                        {"[]", JsonKind::kArray},
                                                        {"\"x\"", JsonKind::kString},
                                                        {"7", JsonKind::kNumber},
                                                        {"true", JsonKind::kBool}};
  for (const auto& [text, kind] : tops) {
    Result<JsonDocument> top = ReadJson(text, JsonRest::kWhiteSpaceOnly);
    ASSERT_TRUE(top) << text;
    EXPECT_EQ(top->kind, kind) << text;
    // Only a top-level object fills `members`; for a scalar the document reports the kind and not
    // the value.
    EXPECT_TRUE(top->members.empty());
  }
}

// A nested value is kept as its source text, so that it can be read in turn: a key set's array of
// key objects, a claim's array of audiences.
TEST(JsonReaderTest, NestedValuesKeepTheirTextForASecondRead) {
  Result<JsonDocument> doc = ReadJson(
      R"({"keys": [ {"kid":"a"} , "x", 2, [null] ], "o":{"k":[1]}})", JsonRest::kWhiteSpaceOnly);
  ASSERT_TRUE(doc);
  // The kept text includes the spaces inside the brackets but not the one before the opening
  // bracket.
  EXPECT_EQ(doc->Find("keys")->text, R"([ {"kid":"a"} , "x", 2, [null] ])");
  EXPECT_EQ(doc->Find("o")->text, R"({"k":[1]})");
  Result<JsonDocument> keys = ReadJson(doc->Find("keys")->text, JsonRest::kWhiteSpaceOnly);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->elements.size(), 4u);
  EXPECT_EQ(keys->elements[0].kind, JsonKind::kObject);
  EXPECT_EQ(keys->elements[0].text, R"({"kid":"a"})");
  // A string element is decoded, so its quotes are gone, whereas the nested array below keeps its
  // brackets.
  EXPECT_EQ(keys->elements[1].text, "x");
  EXPECT_EQ(keys->elements[2].number, 2);
  EXPECT_EQ(keys->elements[3].text, "[null]");
  Result<JsonDocument> key = ReadJson(keys->elements[0].text, JsonRest::kWhiteSpaceOnly);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Find("kid")->text, "a");
  // The second read goes through the top-level array path, which has its own separator and end
  // checks apart from those for nested containers.
  for (std::string_view bad : {"[1,]", "[1 2]", "[", "[1"}) {
    EXPECT_FALSE(ReadJson(bad, JsonRest::kWhiteSpaceOnly)) << bad;
  }
}

// The name "A" comes last in the input, so finding "2" for "a" also shows that the lookup is
// case-sensitive.
TEST(JsonReaderTest, LaterDuplicateIsFound) {
  Result<JsonDocument> doc =
      ReadJson(R"({"a":"1","b":"x","a":"2","A":"3"})", JsonRest::kWhiteSpaceOnly);
  ASSERT_TRUE(doc);
  ASSERT_NE(doc->Find("a"), nullptr);
  EXPECT_EQ(doc->Find("a")->text, "2");
  EXPECT_EQ(doc->Find("c"), nullptr);
}

// Escapes are undone; lone surrogates and each byte that is not UTF-8 become U+FFFD.
TEST(JsonReaderTest, UnescapesStrings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ude00x")", "\uFFFDx"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"\"\xc0\xaf\"", "\uFFFD\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xf4\x90\x80\x80\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\"é€😀\x7f\"", "é€😀\x7f"},
  };
  for (const auto& [text, decoded] : cases) {
    SCOPED_TRACE(text);
    // The same literal serves as name and value, so both uses of the string reader must decode it
    // alike.
    const std::string object = "{" + std::string(text) + ":" + std::string(text) + "}";
    Result<JsonDocument> doc = ReadJson(object, JsonRest::kWhiteSpaceOnly);
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_EQ(doc->members.size(), 1u);
    EXPECT_EQ(doc->members[0].name, decoded);
    EXPECT_EQ(doc->members[0].value.text, decoded);
  }
}

// The rows 0.01e311 and 0.001e311 straddle the limit: they equal 1e309, which a double cannot
// hold, and 1e308, which it can. Underflows read as zero and leave the flag clear; -1e-400 matches
// 0 because negative zero compares equal to it.
TEST(JsonReaderTest, NumbersBeyondDoubleRangeAreMarked) {
  const struct {
    std::string_view text;
    bool out_of_range;
    double number;  // of member "n"
  } cases[] = {
      {R"({"n":1.5e3})", false, 1500},
      {R"({"n":123456789012345678901234567890})", false, 1.2345678901234568e29},
      {R"({"n":1e-400})", false, 0},
      {R"({"n":-1e-400})", false, 0},
      {R"({"n":0.0000001e-320})", false, 0},
      {R"({"n":1e400})", true, 0},
      {R"({"n":-1e400})", true, 0},
      {R"({"n":0.01e311})", true, 0},
      {R"({"n":0.001e311})", false, 1e308},
      {R"({"n":1,"x":[{"y":1e999}]})", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<JsonDocument> doc = ReadJson(c.text, JsonRest::kWhiteSpaceOnly);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->number_out_of_range, c.out_of_range);
    // An overflowing "n" has its flag checked but not its value. The last row is still compared,
    // since there the overflow lies in a nested number and "n" itself is 1.
    if (!c.out_of_range || c.number != 0) {
      EXPECT_EQ(doc->Find("n")->number, c.number);
    }
  }
}

}  // namespace
}  // namespace kvstore::text
