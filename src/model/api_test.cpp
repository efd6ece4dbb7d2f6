/*
 * Pins the exact bytes of the answer and the outcome of good and bad request bodies, with one
 * table and one loop for each direction. The encoder's rows give only the escaped value, and the
 * loop adds the object around it. In the decoder's rows an empty optional marks a body that must
 * fail; the error's text is not compared.
 */
#include "model/api.h"

#include <gtest/gtest.h>

#include <optional>

namespace kvstore::model {
namespace {

TEST(EncodeKVResponseTest, EscapesLikeHtmlSafeJson) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"v", "v"},
      {"", ""},
      {"\"\\/", R"(\"\\/)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string_view("\b\f\x01\x1f\0", 5), R"(\u0008\u000c\u0001\u001f\u0000)"},
      {"<b>&amp;", R"(\u003cb\u003e\u0026amp;)"},
      {"\u2028\u2029", R"(\u2028\u2029)"},
      {"é€😀\x7f\uFFFD", "é€😀\x7f\uFFFD"},
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},
  };
  for (const auto& [value, escaped] : cases) {
    EXPECT_EQ(EncodeKVResponse({.success = true, .value = std::string(value)}),
              R"({"success":true,"value":")" + std::string(escaped) + "\"}");
  }
  // A default response is a failure with an empty value, so it must encode to the same bytes as
  // the refusal body.
  EXPECT_EQ(EncodeKVResponse({}), R"({"success":false,"value":""})");
  EXPECT_EQ(RefusalBody(), R"({"success":false,"value":""})");
}

TEST(DecodeUpdateKVRequestTest, Bodies) {
  // Rows that repeat a name in different case show that body order decides: `key` then `KEY` gives
  // the second value, and so does the reverse. The Kelvin sign comes once as a JSON escape and
  // once as its three UTF-8 bytes.
  const struct {
    std::string_view body;
    std::optional<UpdateKVRequest> request;  // none: failure
  } cases[] = {
      {R"({"key":"k","value":"v"})", UpdateKVRequest{"k", "v"}},
      {" \t\r\n{\"key\":\"k\"}", UpdateKVRequest{"k", ""}},
      {"null", UpdateKVRequest{}},
      {" null trailing", UpdateKVRequest{}},
      {"{}", UpdateKVRequest{}},
      {R"({"key":"a"} {"key":"b"} [)", UpdateKVRequest{"a", ""}},
      // Names: exact, then without regard to case; the Kelvin sign folds to K.
      {R"({"KEY":"a","VALUE":"b"})", UpdateKVRequest{"a", "b"}},
      {R"({"kEy":"a","Value":"b"})", UpdateKVRequest{"a", "b"}},
      {R"({"\u212Aey":"a"})", UpdateKVRequest{"a", ""}},
      {"{\"\xe2\x84\xaa"
       "EY\":\"a\"}",
       UpdateKVRequest{"a", ""}},
      {R"({"k\u0065y":"a"})", UpdateKVRequest{"a", ""}},
      {R"({"keys":"a","ke":"b","value ":"c"})", UpdateKVRequest{}},
      {R"({"key":"a","key":"c"})", UpdateKVRequest{"c", ""}},
      {R"({"key":"a","KEY":"c"})", UpdateKVRequest{"c", ""}},
      {R"({"KEY":"c","key":"a"})", UpdateKVRequest{"a", ""}},
      {R"({"key":"a","key":null,"value":null})", UpdateKVRequest{"a", ""}},
      // Other members are skipped, whatever they hold.
      {R"({"other":1e400,"x":[{"y":true}],"key":"a"})", UpdateKVRequest{"a", ""}},
      // Strings are unescaped; bad UTF-8 and lone surrogates become U+FFFD.
      {R"({"key":"\u00e9\ud83d\ude00\n","value":"\ud800"})", UpdateKVRequest{"é😀\n", "\uFFFD"}},
      {"{\"key\":\"a\xff\"}", UpdateKVRequest{"a\uFFFD", ""}},
      // Members of another kind fail the whole decode, even before a later string.
      {R"({"key":1,"value":"b"})", std::nullopt},
      {R"({"value":true})", std::nullopt},
      {R"({"key":{}})", std::nullopt},
      {R"({"key":[]})", std::nullopt},
      {R"({"key":1,"key":"a"})", std::nullopt},
      {R"({"key":"a","Key":false})", std::nullopt},
      // Not an object, or not JSON.
      {"[]", std::nullopt},
      {R"("text")", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"nul", std::nullopt},
      {R"({"key":"a")", std::nullopt},
      {R"({"key":"a",})", std::nullopt},
      {R"({"key":"a)", std::nullopt},
      {"{key:\"a\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Result<UpdateKVRequest> got = DecodeUpdateKVRequest(c.body);
    if (!c.request) {
      EXPECT_FALSE(got);
      // A failed result holds no request, so the field checks below must not run for it.
      continue;
    }
    // ASSERT rather than EXPECT, since the next lines read through `got`; a failure here ends the
    // test, and later rows do not run.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->key, c.request->key);
    EXPECT_EQ(got->value, c.request->value);
  }
}

}  // namespace
}  // namespace kvstore::model
