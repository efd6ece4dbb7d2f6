/*
 * Feeds whole key sets to ReadJwks as JSON text and checks either the number of keys it keeps or
 * the full error message. Accepted sets are built from test keys; refused ones add members to such
 * keys or spell out the JSON by hand. Because messages are compared in full, the table also fixes
 * which check speaks first when a key breaks several rules.
 */
#include "util/jwks.h"

#include <gtest/gtest.h>

#include <string>

#include "util/test_keys.h"

namespace kvstore::util {
namespace {

using testing::Segment;
using testing::TestKey;
using testing::TestKeyType;

// `keys` is pasted in as it stands, so callers supply the commas between keys, and an empty text
// gives a valid set with an empty array.
std::string Set(const std::string& keys) { return "{\"keys\":[" + keys + "]}"; }

TEST(ReadJwksTest, TakesPublicSigningKeysAndRefusesTheRestNamingTheKey) {
  const TestKey rsa(TestKeyType::kRsa2048);
  const TestKey small_rsa(TestKeyType::kRsa1024);
  const TestKey p256(TestKeyType::kP256);
  const TestKey p384(TestKeyType::kP384);
  const TestKey ed(TestKeyType::kEd25519);
  // The uncompressed point is a format byte, then 32 bytes of x and 32 of y, hence the offsets 1
  // and 33.
  const std::string point = p256.Point();
  const std::string x = Segment(point.substr(1, 32));
  std::string off_curve_y = point.substr(33, 32);
  // For a given x the curve has only y and its negative, so flipping the lowest bit of y leaves
  // the curve, save for a vanishingly rare value.
  off_curve_y.back() = static_cast<char>(off_curve_y.back() ^ 1);
  // Some rows break more than one rule on purpose or in passing. The even exponent "Ag" (2) comes
  // with a modulus of only 17 bits, so its message shows that the exponent is judged before the
  // size. In the row without a kid, "AA" is one byte and no Ed25519 key, yet the missing kid is
  // reported.
  const struct {
    std::string_view name;
    std::string text;
    std::string error;  // empty: read
    // Counts the keys kept, not those listed: the set with a skipped encryption key holds two and
    // expects 1. Rows that expect an error leave it at 0, and it is not read for them.
    std::size_t keys = 0;
  } cases[] = {
      {"one of each",
       Set(rsa.Jwk("r") + "," + p256.Jwk("e1") + "," + p384.Jwk("e2") + "," + ed.Jwk("o")), "", 4},
      {"empty set", Set(""), "", 0},
      {"same kid in two families", Set(rsa.Jwk("k") + "," + p256.Jwk("k")), "", 2},
      {"encryption key skipped", Set(rsa.Jwk("r") + R"(,{"kty":"RSA","use":"enc","n":"x"})"), "",
       1},
      {"fitting alg", Set(p256.Jwk("e", R"(,"alg":"ES256","use":"sig")")), "", 1},
      {"other members ignored", Set(ed.Jwk("o", R"(,"key_ops":["verify"],"x5c":[])")), "", 1},

      {"not json", "{\"keys\":", "not JSON: unexpected end of JSON input"},
      {"not an object", "[]", "not a key set: an object with a \"keys\" array is required"},
      {"keys not an array", R"({"keys":{}})",
       "not a key set: an object with a \"keys\" array is required"},
      {"key not an object", Set("\"k\""), "keys[0]: not an object"},
      {"private RSA key", Set(rsa.Jwk("r", R"(,"d":"AQAB")")),
       "key \"r\": holds the private member \"d\": the set must hold public keys only"},
      {"private EC key, also when marked enc", Set(p256.Jwk("e", R"(,"use":"enc","d":"AQAB")")),
       "key \"e\": holds the private member \"d\": the set must hold public keys only"},
      {"symmetric key", Set(R"({"kty":"oct","kid":"s","k":"c2VjcmV0"})"),
       "key \"s\": holds the private member \"k\": the set must hold public keys only"},
      {"other primes", Set(rsa.Jwk("r", R"(,"oth":[])")),
       "key \"r\": holds the private member \"oth\": the set must hold public keys only"},
      {"no kid", Set(R"({"kty":"OKP","crv":"Ed25519","x":"AA"})"),
       "keys[0]: no \"kid\": tokens choose their key by it"},
      {"kid not a text", Set(R"({"kty":"OKP","kid":7})"), "keys[0]: \"kid\" is not a text"},
      {"kid twice", Set(ed.Jwk("o") + "," + ed.Jwk("o")), "key \"o\": its \"kid\" is used twice"},
      {"RSA under 2048 bits", Set(small_rsa.Jwk("r")),
       "key \"r\": RSA modulus of 1024 bits (at least 2048 required)"},
      {"RSA exponent even", Set(R"({"kty":"RSA","kid":"r","n":"AQAB","e":"Ag"})"),
       "key \"r\": \"e\" is not an odd exponent above 1"},
      {"RSA without n", Set(R"({"kty":"RSA","kid":"r","e":"AQAB"})"), "key \"r\": no \"n\""},
      {"padded Base64", Set(R"({"kty":"RSA","kid":"r","n":"AQAB","e":"AQAB="})"),
       "key \"r\": \"e\": illegal base64 data at input byte 4"},
      {"EC coordinate short",
       Set(R"({"kty":"EC","crv":"P-256","kid":"e","x":")" + x + R"(","y":"AQAB"})"),
       "key \"e\": \"x\" and \"y\" must be 32 bytes each"},
      {"EC point off the curve",
       Set(R"({"kty":"EC","crv":"P-256","kid":"e","x":")" + x + R"(","y":")" +
           Segment(off_curve_y) + "\"}"),
       "key \"e\": not a valid EC public key"},
      {"P-521", Set(R"({"kty":"EC","crv":"P-521","kid":"e","x":"AA","y":"AA"})"),
       "key \"e\": unsupported key type \"EC\" on curve \"P-521\" (RSA, EC P-256 or P-384, OKP "
       "Ed25519)"},
      {"X25519", Set(R"({"kty":"OKP","crv":"X25519","kid":"x","x":"AA"})"),
       "key \"x\": unsupported key type \"OKP\" on curve \"X25519\" (RSA, EC P-256 or P-384, OKP "
       "Ed25519)"},
      {"Ed25519 short", Set(R"({"kty":"OKP","crv":"Ed25519","kid":"o","x":"AQAB"})"),
       "key \"o\": \"x\" must be 32 bytes"},
      {"alg of another family", Set(p256.Jwk("e", R"(,"alg":"RS256")")),
       "key \"e\": \"alg\" \"RS256\" does not fit a EC key"},
      {"alg of another curve", Set(p384.Jwk("e", R"(,"alg":"ES256")")),
       "key \"e\": \"alg\" \"ES256\" does not fit a EC key"},
      {"HMAC alg on an RSA key", Set(rsa.Jwk("r", R"(,"alg":"HS256")")),
       "key \"r\": \"alg\" \"HS256\" does not fit a RSA key"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. The ASSERTs below stand in the test body itself, so a
    // failing one ends the test and the rows after it do not run.
    SCOPED_TRACE(c.name);
    Result<std::vector<PublicKey>> keys = ReadJwks(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(keys) << keys.error().message();
      EXPECT_EQ(keys->size(), c.keys);
    } else {
      // Must hold before error() is read, which is undefined on a successful result.
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kvstore::util
