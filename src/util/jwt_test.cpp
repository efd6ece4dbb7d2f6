/*
 * Builds compact tokens by hand, signs them, and checks what ParseJWT makes of each one. Token
 * signs with HMAC through OpenSSL and KeyToken with a generated key pair, while SecretKeys and
 * MakeKeys turn secrets or settings into the set that a TokenKeyHolder carries. The clock is
 * passed in and stands near kNow, so the time cases do not depend on when the tests run. Larger
 * tests are tables of a name, a token and an expected result; the later ones swap key sets within
 * one test, because accepted tokens and HMAC contexts are kept per thread between calls.
 */
#include "util/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/failure.h"
#include "util/test_keys.h"

namespace kvstore::util {
namespace {

// Both the default signing key of Token and the only secret in JwtTest's holder. The two uses must
// stay the same, or the cases expected to be accepted turn into bad signatures.
constexpr std::string_view kKey =
    "jwtTestKey0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR";
// The second at which the injected clock normally stands. Time claims are written as offsets from
// it, so that kNow + 1 is the first "exp" still accepted and kNow itself is already too late.
constexpr std::int64_t kNow = 1'700'000'000;

using testing::Segment;
using testing::TestKey;
using testing::TestKeyType;

// Returns the MAC as raw bytes, not as text: 32 of them for SHA-256, 48 for SHA-384 and 64 for
// SHA-512. The caller still has to encode them as a segment.
std::string Sign(const EVP_MD* digest, std::string_view input, std::string_view key = kKey) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(digest, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  // The length is passed along because a MAC may contain zero bytes, at which a string built from
  // the pointer alone would end.
  return std::string(reinterpret_cast<const char*>(mac), size);
}

// A token over the JSON texts as given, signed with HMAC under `key`.
std::string Token(std::string_view header, std::string_view claims,
                  const EVP_MD* digest = EVP_sha256(), std::string_view key = kKey) {
  // The signature covers the two encoded segments and the dot between them, not the JSON texts, so
  // the encoding has to come first.
  const std::string input = Segment(header) + "." + Segment(claims);
  return input + "." + Segment(Sign(digest, input, key));
}

// The usual header. Cases about other methods pass a header of their own, and the digest beside it
// must be changed to match: the default stays SHA-256 whatever "alg" says.
constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// Both arguments are pasted in as raw JSON, so a caller can pass a number, a quoted text or null
// for "exp". A non-empty `extra` must begin with a comma: Claims("0", ",\"nbf\":0") ends in
// "exp":0,"nbf":0}. Being last, `extra` can also repeat an earlier name, as the "later null uid"
// case does.
std::string Claims(std::string_view exp, std::string_view extra = "") {
  return R"({"uid":"u1","platform":"web","platformId":"p1","exp":)" + std::string(exp) +
         std::string(extra) + "}";
}

std::string Num(std::int64_t n) { return std::to_string(n); }

// Ends the process when the settings are refused. GoogleTest's ASSERT macros need a function that
// returns void, and no test could go on without its keys.
std::shared_ptr<const TokenKeys> MakeKeys(TokenKeySettings settings) {
  Result<std::shared_ptr<const TokenKeys>> keys = TokenKeys::Make(std::move(settings));
  if (!keys) std::abort();
  return *keys;
}

// The order of `secrets` matters, as the first is the current one. An empty list is accepted too
// and gives a set under which no HMAC token can verify.
std::shared_ptr<const TokenKeys> SecretKeys(std::vector<std::string> secrets) {
  TokenKeySettings settings;
  settings.secrets = std::move(secrets);
  return MakeKeys(std::move(settings));
}

// Runs tokens against one secret, kKey, at the fixed time kNow. Tests that need another set or a
// moving clock build their own holder and call ParseJWT themselves.
class JwtTest : public ::testing::Test {
 protected:
  static JWTClaims Parse(std::string_view token) {
    // Built at the first call and kept for the whole run, so a token accepted in one test may be
    // answered from the thread's cache in a later one. Cases here must therefore not depend on a
    // token being seen for the first time.
    static const TokenKeyHolder holder(SecretKeys({std::string(kKey)}));
    return ParseJWT(token, holder, [] { return kNow; });
  }
};

// What a case expects of ParseJWT. The first three match the outcomes of JWTClaims, told apart by
// its two flags; kRaised means that a Failure is thrown and no claims come back.
enum class Outcome { kRefused, kExpired, kAccepted, kRaised };

// An "exp" of 0 is expected as kExpired, with its texts set, while one a second in the past is
// kRefused, with none. Both give the reason kExpired in RefusalReasons, so the `expired` flag is
// narrower than that reason.
TEST_F(JwtTest, Outcomes) {
  const std::string valid = Claims(Num(kNow + 600));
  // Also the raw material for the layout cases, which cut it, pad it or break it at its dots.
  const std::string good = Token(kHS256, valid);
  const struct {
    std::string_view name;
    // Fractions of a second count for nothing: 1700000000.9 is refused as "exp" but accepted as
    // "nbf", just as 1700000000 would be. A SHA-256 signature takes 43 characters, so cutting two
    // leaves 41, a length no Base64 text can have. The "+" case uses a character of plain Base64
    // that Base64url replaces with "-".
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
      // The table calls for a throw only where the token itself verifies; a faulty signature or
      // layout must come back as a refusal instead.
      EXPECT_THROW(Parse(c.token), Failure);
      // After a throw there are no claims to compare.
      continue;
    }
    const JWTClaims claims = Parse(c.token);
    EXPECT_EQ(claims.ok, c.outcome == Outcome::kAccepted);
    EXPECT_EQ(claims.expired, c.outcome == Outcome::kExpired);
    // An expired token still tells whose it was, so only refused ones must have empty texts. A new
    // case that is accepted or expired has to use u1, web and p1, as Claims does, or these
    // comparisons fail.
    const bool identified = c.outcome != Outcome::kRefused;
    EXPECT_EQ(claims.uid, identified ? "u1" : "");
    EXPECT_EQ(claims.platform, identified ? "web" : "");
    EXPECT_EQ(claims.platform_id, identified ? "p1" : "");
  }
}

// Checks the reason given, where Outcomes checks only the flags and texts. An unknown "alg" counts
// as malformed, while "none" is a bad signature, and an RS256 token is an unknown key here because
// this holder has secrets only.
TEST_F(JwtTest, RefusalReasons) {
  const std::string valid = Claims(Num(kNow + 600));
  const std::string good = Token(kHS256, valid);
  const struct {
    std::string_view name;
    std::string token;
    // Empty only for the accepted token.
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
      {"alg RS256 without a key set", Token(R"({"alg":"RS256","kid":"k"})", valid),
       metrics::TokenRefusal::kUnknownKey},
      {"alg none", Segment(R"({"alg":"none"})") + "." + Segment(valid) + ".",
       metrics::TokenRefusal::kBadSignature},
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
  // The second "uid" replaces the empty first one. The literal is split because a raw string would
  // keep \xff as four characters; the ordinary literal in the middle puts the single byte 0xFF
  // into the text.
  const std::string claims = R"({"uid":"","uid":"\u00e9\ud800x)"
                             "\xff"
                             R"(","platform":"",)"
                             R"("platformId":"p\"1","exp":)" +
                             Num(kNow + 60) + "}";
  const JWTClaims parsed = Parse(Token(kHS256, claims));
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.uid, "é\uFFFDx\uFFFD");
  // An empty text is still a text, so it is accepted and does not raise a Failure.
  EXPECT_EQ(parsed.platform, "");
  EXPECT_EQ(parsed.platform_id, "p\"1");
}

TEST_F(JwtTest, RaisedFailureNamesExpectedAndFoundKinds) {
  const struct {
    // Each text has one claim wrong or left out, so the message can name only that one. The "exp"
    // of 1e10 lies far beyond kNow and keeps expiry out of the matter.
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
      // Without this line a token that parses normally would skip the handler and let the case
      // pass unnoticed.
      ADD_FAILURE() << c.claims << " did not raise";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string_view(failure.what()), c.message);
    }
  }
}

// The expiry test after verification reads the clock again.
TEST_F(JwtTest, ExpiryTestReadsClockAfresh) {
  // Counts the calls of the clock: the first gets kNow and each later one kNow + 5.
  int reads = 0;
  const std::string token = Token(kHS256, Claims(Num(kNow + 1)));
  const TokenKeyHolder holder(SecretKeys({std::string(kKey)}));
  // With "exp" at kNow + 1 the token has a second left at the first reading and is four seconds
  // late at the next. It must then come back as expired; were the first reading used again, it
  // would be accepted.
  const JWTClaims claims =
      ParseJWT(token, holder, [&reads] { return reads++ == 0 ? kNow : kNow + 5; });
  EXPECT_FALSE(claims.ok);
  EXPECT_TRUE(claims.expired);
}

// A token signed under `key` with `alg`, its header carrying `header_extra` (",\"kid\":\"a\"").
std::string KeyToken(const TestKey& key, std::string_view alg, std::string_view header_extra,
                     std::string_view claims) {
  // `header_extra` is pasted in directly after the "alg" member, so it must be empty or begin with
  // a comma.
  const std::string input =
      Segment("{\"alg\":\"" + std::string(alg) + "\"" + std::string(header_extra) + "}") + "." +
      Segment(claims);
  // The key signs by the same `alg` that the header names. Cases with a mismatch therefore vary
  // the "kid" or exchange signatures afterwards.
  return input + "." + Segment(key.Sign(alg, input));
}

// Parses at a fixed time and returns only the reason, with nullopt standing for an accepted token.
std::optional<metrics::TokenRefusal> RefusalOf(const TokenKeyHolder& holder, std::string_view token,
                                               std::int64_t now = kNow) {
  const JWTClaims claims = ParseJWT(token, holder, [now] { return now; });
  // Holds each call to the rule that a reason is present exactly when `ok` is false, so the
  // callers need to compare the reason alone.
  EXPECT_EQ(claims.ok, !claims.refusal.has_value());
  return claims.refusal;
}

// Secrets are tried current first; a token under none of them is refused as signed wrongly.
TEST(JwtKeysTest, EveryConfiguredSecretVerifies) {
  const TokenKeyHolder holder(SecretKeys({"current", "previous-1", "previous-2"}));
  const std::string claims = Claims(Num(kNow + 600));
  for (std::string_view secret : {"current", "previous-1", "previous-2"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(RefusalOf(holder, Token(kHS256, claims, EVP_sha256(), secret)), std::nullopt);
    // The same secrets again under another method, since a secret is not tied to one digest.
    EXPECT_EQ(RefusalOf(holder, Token(R"({"alg":"HS512"})", claims, EVP_sha512(), secret)),
              std::nullopt);
  }
  EXPECT_EQ(RefusalOf(holder, Token(kHS256, claims, EVP_sha256(), "retired")),
            metrics::TokenRefusal::kBadSignature);
  // A set of public keys only: HMAC tokens have no key at all.
  const TokenKeyHolder public_only(SecretKeys({}));
  EXPECT_EQ(RefusalOf(public_only, Token(kHS256, claims)), metrics::TokenRefusal::kUnknownKey);
}

// Shares one set of key pairs and one holder among its tests, so that the RSA key is generated
// once. The tests must leave the holder's set as it is, because a replaced set would carry over
// into the next test.
class JwksKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa = new TestKey(TestKeyType::kRsa2048);
    p256 = new TestKey(TestKeyType::kP256);
    p384 = new TestKey(TestKeyType::kP384);
    ed = new TestKey(TestKeyType::kEd25519);
    // Left out of the set on purpose: it signs a token whose "kid" names p256, so the key is found
    // and fits but the signature does not match.
    other_p256 = new TestKey(TestKeyType::kP256);
    // The one RSA key is listed twice. Under "rsa" it serves all RS and PS methods, while
    // "rsa-rs256-only" carries its own "alg" and must be refused for PS256 even though the key
    // material is the same.
    const std::string set = "{\"keys\":[" + rsa->Jwk("rsa") + "," + p256->Jwk("p256") + "," +
                            p384->Jwk("p384", R"(,"alg":"ES384")") + "," + ed->Jwk("ed") + "," +
                            rsa->Jwk("rsa-rs256-only", R"(,"alg":"RS256","use":"sig")") + "]}";
    Result<std::vector<PublicKey>> keys = ReadJwks(set);
    ASSERT_TRUE(keys) << keys.error().message();
    TokenKeySettings settings;
    // A secret beside the public keys, so that HMAC tokens are really checked against something
    // and the cases with a public key used as the HMAC secret end as bad signatures, not as
    // unknown keys.
    settings.secrets = {std::string(kKey)};
    settings.public_keys = std::move(*keys);
    // Made last, as the settings are moved into the set and the holder starts with that set.
    holder = new TokenKeyHolder(MakeKeys(std::move(settings)));
  }
  static void TearDownTestSuite() {
    for (TestKey* key : {rsa, p256, p384, ed, other_p256}) delete key;
    delete holder;
  }
  static inline TestKey* rsa = nullptr;
  static inline TestKey* p256 = nullptr;
  static inline TestKey* p384 = nullptr;
  static inline TestKey* ed = nullptr;
  static inline TestKey* other_p256 = nullptr;
  static inline TokenKeyHolder* holder = nullptr;
};

// Two reasons are kept apart: kUnknownKey when the "kid" leads to no key that fits the algorithm,
// and kBadSignature when the signature itself fails.
TEST_F(JwksKeysTest, EachAlgorithmVerifiesUnderTheKeyItsKidNames) {
  const std::string claims = Claims(Num(kNow + 600));
  using metrics::TokenRefusal;
  const struct {
    std::string_view name;
    // In the lengthened ES256 case the proper signature is 64 bytes in 86 characters; with "AA" it
    // is 88 characters, or 66 bytes, which no longer splits into two halves of 32.
    std::string token;
    std::optional<TokenRefusal> refusal;
  } cases[] = {
      {"RS256", KeyToken(*rsa, "RS256", R"(,"kid":"rsa")", claims), std::nullopt},
      {"RS384", KeyToken(*rsa, "RS384", R"(,"kid":"rsa")", claims), std::nullopt},
      {"RS512", KeyToken(*rsa, "RS512", R"(,"kid":"rsa")", claims), std::nullopt},
      {"PS256", KeyToken(*rsa, "PS256", R"(,"kid":"rsa")", claims), std::nullopt},
      {"PS384", KeyToken(*rsa, "PS384", R"(,"kid":"rsa")", claims), std::nullopt},
      {"PS512", KeyToken(*rsa, "PS512", R"(,"kid":"rsa")", claims), std::nullopt},
      {"ES256", KeyToken(*p256, "ES256", R"(,"kid":"p256")", claims), std::nullopt},
      {"ES384", KeyToken(*p384, "ES384", R"(,"kid":"p384")", claims), std::nullopt},
      {"EdDSA", KeyToken(*ed, "EdDSA", R"(,"kid":"ed")", claims), std::nullopt},
      {"key limited to its alg", KeyToken(*rsa, "RS256", R"(,"kid":"rsa-rs256-only")", claims),
       std::nullopt},
      {"HS256 beside the key set", Token(kHS256, claims), std::nullopt},

      {"no kid", KeyToken(*p256, "ES256", "", claims), TokenRefusal::kUnknownKey},
      {"kid not a text", KeyToken(*p256, "ES256", R"(,"kid":1)", claims),
       TokenRefusal::kUnknownKey},
      {"unknown kid", KeyToken(*p256, "ES256", R"(,"kid":"nope")", claims),
       TokenRefusal::kUnknownKey},
      {"kid case differs", KeyToken(*p256, "ES256", R"(,"kid":"P256")", claims),
       TokenRefusal::kUnknownKey},
      {"kid of an RSA key for ES256", KeyToken(*p256, "ES256", R"(,"kid":"rsa")", claims),
       TokenRefusal::kUnknownKey},
      {"kid of a P-256 key for ES384", KeyToken(*p384, "ES384", R"(,"kid":"p256")", claims),
       TokenRefusal::kUnknownKey},
      {"kid of an EC key for EdDSA", KeyToken(*ed, "EdDSA", R"(,"kid":"p256")", claims),
       TokenRefusal::kUnknownKey},
      {"kid of an Ed25519 key for RS256", KeyToken(*rsa, "RS256", R"(,"kid":"ed")", claims),
       TokenRefusal::kUnknownKey},
      {"key's own alg differs", KeyToken(*rsa, "PS256", R"(,"kid":"rsa-rs256-only")", claims),
       TokenRefusal::kUnknownKey},
      {"signed by another key", KeyToken(*other_p256, "ES256", R"(,"kid":"p256")", claims),
       TokenRefusal::kBadSignature},
      {"RS256 signature as PS256",
       [&] {
         const std::string rs = KeyToken(*rsa, "RS256", R"(,"kid":"rsa")", claims);
         const std::string ps = KeyToken(*rsa, "PS256", R"(,"kid":"rsa")", claims);
         // Joins the header and claims of the PS256 token to the signature of the RS256 one. Both
         // signatures are 256 bytes under a 2048-bit key, so their length does not give the
         // exchange away.
         return ps.substr(0, ps.rfind('.')) + rs.substr(rs.rfind('.'));
       }(),
       TokenRefusal::kBadSignature},
      {"ES256 signature a byte long", KeyToken(*p256, "ES256", R"(,"kid":"p256")", claims) + "AA",
       TokenRefusal::kBadSignature},
      // HMAC under the bytes of a public key, for a verifier that takes any key for any method.
      {"HS256 under the JWK's text",
       Token(R"({"alg":"HS256","kid":"p256"})", claims, EVP_sha256(), p256->Jwk("p256")),
       TokenRefusal::kBadSignature},
      {"HS256 under the EC point",
       Token(R"({"alg":"HS256","kid":"p256"})", claims, EVP_sha256(), p256->Point()),
       TokenRefusal::kBadSignature},
      {"none with a kid", Segment(R"({"alg":"none","kid":"rsa"})") + "." + Segment(claims) + ".",
       TokenRefusal::kBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusalOf(*holder, c.token), c.refusal);
  }
  // The signature is only filler, as long as the two 66-byte halves that ES512 uses. The expected
  // kUnknownKey shows that the P-256 key is turned down for the algorithm, whatever the signature
  // holds.
  const std::string es512 = Segment(R"({"alg":"ES512","kid":"p256"})") + "." + Segment(claims) +
                            "." + Segment(std::string(132, 'x'));
  EXPECT_EQ(RefusalOf(*holder, es512), TokenRefusal::kUnknownKey);
}

// Both values are compared exactly: a trailing slash or a change of case is enough to refuse.
// "aud" may be a text or a flat list with the audience among its entries, but a list within the
// list does not count, and "iss" must be a text.
TEST(JwtKeysTest, IssuerAndAudienceWhenSet) {
  TokenKeySettings settings;
  settings.secrets = {std::string(kKey)};
  settings.issuer = "https://id.example";
  settings.audience = "kvstore";
  const TokenKeyHolder holder(MakeKeys(std::move(settings)));
  const std::string exp = Num(kNow + 600);
  using metrics::TokenRefusal;
  const struct {
    // Appended to otherwise valid claims, so the issuer or audience is the only ground for
    // refusal.
    std::string_view extra;
    std::optional<TokenRefusal> refusal;
  } cases[] = {
      {R"(,"iss":"https://id.example","aud":"kvstore")", std::nullopt},
      {R"(,"iss":"https://id.example","aud":["other","kvstore"])", std::nullopt},
      {R"(,"aud":"kvstore")", TokenRefusal::kBadIssuer},
      {R"(,"iss":"https://id.example/","aud":"kvstore")", TokenRefusal::kBadIssuer},
      {R"(,"iss":["https://id.example"],"aud":"kvstore")", TokenRefusal::kBadIssuer},
      {R"(,"iss":"https://id.example")", TokenRefusal::kBadAudience},
      {R"(,"iss":"https://id.example","aud":"KVSTORE")", TokenRefusal::kBadAudience},
      {R"(,"iss":"https://id.example","aud":["other"])", TokenRefusal::kBadAudience},
      {R"(,"iss":"https://id.example","aud":[["kvstore"]])", TokenRefusal::kBadAudience},
      {R"(,"iss":"https://id.example","aud":[])", TokenRefusal::kBadAudience},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(RefusalOf(holder, Token(kHS256, Claims(exp, c.extra))), c.refusal);
  }
  // Unset, neither is looked at.
  const TokenKeyHolder unchecked(SecretKeys({std::string(kKey)}));
  // Neither value is even of a usable type, yet the token passes.
  EXPECT_EQ(RefusalOf(unchecked, Token(kHS256, Claims(exp, R"(,"iss":5,"aud":{})"))), std::nullopt);
}

// A cached token is still held to its times, and a new set drops what the old one verified.
TEST(JwtKeysTest, CachedTokensMeetTheClockAndTheNewSet) {
  TokenKeyHolder holder(SecretKeys({"old"}));
  // Valid from kNow - 5 up to and including kNow + 9, as "exp" itself is already too late.
  const std::string token =
      Token(kHS256, Claims(Num(kNow + 10), ",\"nbf\":" + Num(kNow - 5)), EVP_sha256(), "old");
  EXPECT_EQ(RefusalOf(holder, token), std::nullopt);
  // The same token again, now answerable from the thread's cache; the result must not change.
  EXPECT_EQ(RefusalOf(holder, token), std::nullopt);
  // The clock stands exactly at "exp", where a cached token must be refused like a new one.
  EXPECT_EQ(RefusalOf(holder, token, kNow + 10), metrics::TokenRefusal::kExpired);
  // One second before "nbf". The clock may also run backwards, so an earlier acceptance does not
  // settle the start time.
  EXPECT_EQ(RefusalOf(holder, token, kNow - 6), metrics::TokenRefusal::kNotYetValid);
  // The last valid second. The two refusals before it must not have spoilt the token for good.
  EXPECT_EQ(RefusalOf(holder, token, kNow + 9), std::nullopt);
  holder.Replace(SecretKeys({"new"}));
  // The times are fine at kNow, so only a cached acceptance left over from the old set could let
  // this token through.
  EXPECT_EQ(RefusalOf(holder, token), metrics::TokenRefusal::kBadSignature);
  // With "old" back in second place the token verifies afresh, and the refusal just given must not
  // stick.
  holder.Replace(SecretKeys({"new", "old"}));
  EXPECT_EQ(RefusalOf(holder, token), std::nullopt);
}

// Each thread keeps its own keyed HMAC contexts; a new set must replace them, for every method.
TEST(JwtKeysTest, NewSetReplacesKeptContexts) {
  constexpr std::string_view kOtherKey = "another key";
  TokenKeyHolder holder(SecretKeys({std::string(kKey)}));
  const std::string valid = Claims(Num(kNow + 600));
  const std::string old_256 = Token(kHS256, valid);
  const std::string old_512 = Token(R"({"alg":"HS512"})", valid, EVP_sha512());
  const std::string new_256 = Token(kHS256, valid, EVP_sha256(), kOtherKey);
  const std::string new_512 = Token(R"({"alg":"HS512"})", valid, EVP_sha512(), kOtherKey);
  // Makes this thread use a context for each of the two digests before the set changes. These are
  // ASSERTs because the checks after the replacement prove nothing unless the old contexts were in
  // use.
  ASSERT_EQ(RefusalOf(holder, old_256), std::nullopt);
  ASSERT_EQ(RefusalOf(holder, old_512), std::nullopt);
  holder.Replace(SecretKeys({std::string(kOtherKey)}));
  // Asks only for some refusal, whatever its reason; a context still keyed with kKey would accept
  // the token.
  EXPECT_NE(RefusalOf(holder, old_256), std::nullopt);
  EXPECT_NE(RefusalOf(holder, old_512), std::nullopt);
  // The other half of the check: the contexts must now carry the new secret, not merely have lost
  // the old one.
  EXPECT_EQ(RefusalOf(holder, new_256), std::nullopt);
  EXPECT_EQ(RefusalOf(holder, new_512), std::nullopt);
}

}  // namespace
}  // namespace kvstore::util
