#include "util/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/failure.h"

namespace kvstore::util {
namespace {

constexpr std::string_view kKey =
    "jwtTestKey0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR";
constexpr std::int64_t kNow = 1'700'000'000;

// Base64url without padding, through OpenSSL's encoder rather than ours.
std::string Segment(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(size));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Sign(const EVP_MD* digest, std::string_view input, std::string_view key = kKey) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(digest, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  return std::string(reinterpret_cast<const char*>(mac), size);
}

// A token over the JSON texts as given, signed with HMAC under `key`.
std::string Token(std::string_view header, std::string_view claims,
                  const EVP_MD* digest = EVP_sha256(), std::string_view key = kKey) {
  const std::string input = Segment(header) + "." + Segment(claims);
  return input + "." + Segment(Sign(digest, input, key));
}

constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

std::string Claims(std::string_view exp, std::string_view extra = "") {
  return R"({"uid":"u1","platform":"web","platformId":"p1","exp":)" + std::string(exp) +
         std::string(extra) + "}";
}

std::string Num(std::int64_t n) { return std::to_string(n); }

class JwtTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { SetJwtKey(std::string(kKey)); }
  static JWTClaims Parse(std::string_view token) {
    return ParseJWT(token, [] { return kNow; });
  }
};

enum class Outcome { kRefused, kExpired, kAccepted, kRaised };

TEST_F(JwtTest, Outcomes) {
  const std::string valid = Claims(Num(kNow + 600));
  const std::string good = Token(kHS256, valid);
  const struct {
    std::string_view name;
    std::string token;
    Outcome outcome;
  } cases[] = {
      {"hs256", good, Outcome::kAccepted},
      {"hs384", Token(R"({"alg":"HS384"})", valid, EVP_sha384()), Outcome::kAccepted},
      {"hs512", Token(R"({"alg":"HS512"})", valid, EVP_sha512()), Outcome::kAccepted},
      // Time claims, against the current second and without leeway.
      {"exp now", Token(kHS256, Claims(Num(kNow))), Outcome::kRefused},
      {"exp now+0.9", Token(kHS256, Claims(Num(kNow) + ".9")), Outcome::kRefused},
      {"exp next second", Token(kHS256, Claims(Num(kNow + 1))), Outcome::kAccepted},
      {"exp past", Token(kHS256, Claims(Num(kNow - 1))), Outcome::kRefused},
      {"exp negative", Token(kHS256, Claims("-5.5")), Outcome::kRefused},
      {"exp zero", Token(kHS256, Claims("0")), Outcome::kExpired},
      {"exp far future", Token(kHS256, Claims("1e300")), Outcome::kAccepted},
      {"exp text", Token(kHS256, Claims("\"9999999999\"")), Outcome::kRefused},
      {"exp null", Token(kHS256, Claims("null")), Outcome::kRefused},
      {"exp missing", Token(kHS256, R"({"uid":"u1","platform":"web","platformId":"p1"})"),
       Outcome::kRaised},
      {"nbf future", Token(kHS256, Claims(Num(kNow + 600), ",\"nbf\":" + Num(kNow + 1))),
       Outcome::kRefused},
      {"nbf now", Token(kHS256, Claims(Num(kNow + 600), ",\"nbf\":" + Num(kNow))),
       Outcome::kAccepted},
      {"nbf now+0.9", Token(kHS256, Claims(Num(kNow + 600), ",\"nbf\":" + Num(kNow) + ".9")),
       Outcome::kAccepted},
      {"nbf zero", Token(kHS256, Claims(Num(kNow + 600), ",\"nbf\":0")), Outcome::kAccepted},
      {"nbf text", Token(kHS256, Claims(Num(kNow + 600), ",\"nbf\":\"1\"")), Outcome::kRefused},
      {"other claims ignored",
       Token(kHS256, Claims(Num(kNow + 600), ",\"iat\":" + Num(kNow + 999) +
                                                 R"(,"aud":1,"iss":[],"sub":{"x":null})")),
       Outcome::kAccepted},
      // The three texts, checked only after the token is verified.
      {"uid number",
       Token(kHS256, R"({"uid":1,"platform":"w","platformId":"p","exp":)" + Num(kNow + 600) + "}"),
       Outcome::kRaised},
      {"platform missing",
       Token(kHS256, R"({"uid":"u1","platformId":"p","exp":)" + Num(kNow + 600) + "}"),
       Outcome::kRaised},
      {"later null uid", Token(kHS256, Claims(Num(kNow + 600), R"(,"uid":null)")),
       Outcome::kRaised},
      {"claims null", Token(kHS256, "null"), Outcome::kRaised},
      {"claims array", Token(kHS256, "[]"), Outcome::kRefused},
      {"claims trailing bytes", Token(kHS256, valid + "x"), Outcome::kRefused},
      {"claims trailing space", Token(kHS256, valid + " \n"), Outcome::kAccepted},
      {"claims number out of range", Token(kHS256, Claims(Num(kNow + 600), ",\"x\":[1e400]")),
       Outcome::kRefused},
      // Methods: exact names, HMAC only.
      {"alg none", Segment(R"({"alg":"none"})") + "." + Segment(valid) + ".", Outcome::kRefused},
      {"alg RS256", Token(R"({"alg":"RS256"})", valid), Outcome::kRefused},
      {"alg lower case", Token(R"({"alg":"hs256"})", valid), Outcome::kRefused},
      {"alg unknown", Token(R"({"alg":"HS1024"})", valid), Outcome::kRefused},
      {"alg number", Token(R"({"alg":256})", valid), Outcome::kRefused},
      {"alg missing", Token(R"({"typ":"JWT"})", valid), Outcome::kRefused},
      {"header null", Token("null", valid), Outcome::kRefused},
      {"header text", Token("\"HS256\"", valid), Outcome::kRefused},
      {"header later alg wins", Token(R"({"alg":"none","alg":"HS256"})", valid),
       Outcome::kAccepted},
      {"header not json", Token("{alg:HS256}", valid), Outcome::kRefused},
      // Signature and layout.
      {"other key", Token(kHS256, valid, EVP_sha256(), "another key"), Outcome::kRefused},
      {"hs256 signature under hs512 name", Token(R"({"alg":"HS512"})", valid), Outcome::kRefused},
      {"signature cut short", good.substr(0, good.size() - 2), Outcome::kRefused},
      {"signature padded", good + "=", Outcome::kRefused},
      {"signature line break",
       good.substr(0, good.size() - 4) + "\r\n" + good.substr(good.size() - 4), Outcome::kAccepted},
      {"signature bad character", good.substr(0, good.size() - 1) + "+", Outcome::kRefused},
      {"header padded", Segment(kHS256) + "=." + good.substr(good.find('.') + 1),
       Outcome::kRefused},
      {"two segments", good.substr(0, good.rfind('.')), Outcome::kRefused},
      {"four segments", good + ".", Outcome::kRefused},
      {"empty", "", Outcome::kRefused},
      {"dots only", "..", Outcome::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.outcome == Outcome::kRaised) {
      EXPECT_THROW(Parse(c.token), Failure);
      continue;
    }
    const JWTClaims claims = Parse(c.token);
    EXPECT_EQ(claims.ok, c.outcome == Outcome::kAccepted);
    EXPECT_EQ(claims.expired, c.outcome == Outcome::kExpired);
    const bool identified = c.outcome != Outcome::kRefused;
    EXPECT_EQ(claims.uid, identified ? "u1" : "");
    EXPECT_EQ(claims.platform, identified ? "web" : "");
    EXPECT_EQ(claims.platform_id, identified ? "p1" : "");
  }
}

TEST_F(JwtTest, RefusalReasons) {
  const std::string valid = Claims(Num(kNow + 600));
  const std::string good = Token(kHS256, valid);
  const struct {
    std::string_view name;
    std::string token;
    std::optional<metrics::TokenRefusal> refusal;
  } cases[] = {
      {"accepted", good, std::nullopt},
      {"two segments", good.substr(0, good.rfind('.')), metrics::TokenRefusal::kMalformed},
      {"header not json", Token("{alg:HS256}", valid), metrics::TokenRefusal::kMalformed},
      {"alg unknown", Token(R"({"alg":"HS1024"})", valid), metrics::TokenRefusal::kMalformed},
      {"signature bad character", good.substr(0, good.size() - 1) + "+",
       metrics::TokenRefusal::kMalformed},
      {"exp text", Token(kHS256, Claims("\"1\"")), metrics::TokenRefusal::kMalformed},
      {"other key", Token(kHS256, valid, EVP_sha256(), "another key"),
       metrics::TokenRefusal::kBadSignature},
      {"alg RS256", Token(R"({"alg":"RS256"})", valid), metrics::TokenRefusal::kBadSignature},
      {"exp past", Token(kHS256, Claims(Num(kNow - 1))), metrics::TokenRefusal::kExpired},
      {"exp zero", Token(kHS256, Claims("0")), metrics::TokenRefusal::kExpired},
      {"nbf future", Token(kHS256, Claims(Num(kNow + 600), ",\"nbf\":" + Num(kNow + 1))),
       metrics::TokenRefusal::kNotYetValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.token).refusal, c.refusal);
  }
}

TEST_F(JwtTest, ClaimTextsAreDecodedAsJson) {
  const std::string claims = R"({"uid":"","uid":"\u00e9\ud800x)"
                             "\xff"
                             R"(","platform":"",)"
                             R"("platformId":"p\"1","exp":)" +
                             Num(kNow + 60) + "}";
  const JWTClaims parsed = Parse(Token(kHS256, claims));
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.uid, "é\uFFFDx\uFFFD");
  EXPECT_EQ(parsed.platform, "");
  EXPECT_EQ(parsed.platform_id, "p\"1");
}

TEST_F(JwtTest, RaisedFailureNamesExpectedAndFoundKinds) {
  const struct {
    std::string claims;
    std::string_view message;
  } cases[] = {
      {R"({"uid":1,"platform":"w","platformId":"p","exp":1e10})",
       R"(token claim "uid": expected a text, found a number)"},
      {R"({"uid":"u","platformId":"p","exp":1e10})",
       R"(token claim "platform": expected a text, found no value)"},
      {R"({"uid":"u","platform":"w","platformId":["p"],"exp":1e10})",
       R"(token claim "platformId": expected a text, found a list)"},
      {R"({"uid":"u","platform":"w","platformId":"p"})",
       R"(token claim "exp": expected a number, found no value)"},
  };
  for (const auto& c : cases) {
    try {
      Parse(Token(kHS256, c.claims));
      ADD_FAILURE() << c.claims << " did not raise";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string_view(failure.what()), c.message);
    }
  }
}

// The expiry test after verification reads the clock again.
TEST_F(JwtTest, ExpiryTestReadsClockAfresh) {
  int reads = 0;
  const std::string token = Token(kHS256, Claims(Num(kNow + 1)));
  const JWTClaims claims = ParseJWT(token, [&reads] { return reads++ == 0 ? kNow : kNow + 5; });
  EXPECT_FALSE(claims.ok);
  EXPECT_TRUE(claims.expired);
}

// Each thread keeps its own keyed HMAC contexts; a new key must replace them, for every method.
TEST_F(JwtTest, NewKeyReplacesKeptContexts) {
  constexpr std::string_view kOtherKey = "another key";
  const std::string valid = Claims(Num(kNow + 600));
  const std::string old_256 = Token(kHS256, valid);
  const std::string old_512 = Token(R"({"alg":"HS512"})", valid, EVP_sha512());
  const std::string new_256 = Token(kHS256, valid, EVP_sha256(), kOtherKey);
  const std::string new_512 = Token(R"({"alg":"HS512"})", valid, EVP_sha512(), kOtherKey);
  ASSERT_TRUE(Parse(old_256).ok);
  ASSERT_TRUE(Parse(old_512).ok);
  SetJwtKey(std::string(kOtherKey));
  EXPECT_FALSE(Parse(old_256).ok);
  EXPECT_FALSE(Parse(old_512).ok);
  EXPECT_TRUE(Parse(new_256).ok);
  EXPECT_TRUE(Parse(new_512).ok);
  SetJwtKey(std::string(kKey));
  EXPECT_TRUE(Parse(old_256).ok);
  EXPECT_FALSE(Parse(new_256).ok);
}

}  // namespace
}  // namespace kvstore::util
