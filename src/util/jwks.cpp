/*
 * Turns the JSON text of a key set into OpenSSL public keys and decides which token algorithms a
 * key may serve. The outer object, the "keys" array and the key objects are parsed one level at a
 * time, each from text held by the level above. A key object passes the checks on its members
 * before its type picks the builder that decodes its numbers and has OpenSSL import them. The
 * first failure refuses the whole set, so a caller gets a complete list or an error. One table of
 * algorithms serves both the key's own "alg" and the later match with a token's.
 */
#include "util/jwks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <optional>

#include "text/json_reader.h"
#include "util/base64.h"

namespace kvstore::util {
namespace {

using text::JsonDocument;
using text::JsonKind;
using text::JsonRest;
using text::JsonValue;
using text::ReadJson;

constexpr int kMinRsaBits = 2048;

// The size must equal the number of names: a spare entry would be an empty name, and a member
// called "" would then be refused as private.
constexpr std::array<std::string_view, 8> kPrivateMembers = {"d",  "p",  "q", "dp",
                                                             "dq", "qi", "k", "oth"};

// Deleter types like this one let unique_ptr release the OpenSSL objects on the early returns of
// the key builders.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;
struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// Names a key in errors: its kid, or its place in the set.
class KeyError {
 public:
  KeyError(std::size_t index, std::string kid) : index_(index), kid_(std::move(kid)) {}
  void set_kid(std::string kid) { kid_ = std::move(kid); }
  // An empty kid counts as none, so the third key without one is "keys[2]". The std::unexpected
  // returned converts to a Result of any value type, which lets helpers with different results
  // share one KeyError.
  std::unexpected<Error> operator()(const std::string& reason) const {
    const std::string name =
        kid_.empty() ? "keys[" + std::to_string(index_) + "]" : "key \"" + kid_ + "\"";
    return Fail(name + ": " + reason);
  }

 private:
  std::size_t index_;
  std::string kid_;
};

// A text member; nullopt when absent, an error when of another kind.
Result<std::optional<std::string>> TextMember(const JsonDocument& jwk, std::string_view name,
                                              const KeyError& error) {
  const JsonValue* value = jwk.Find(name);
  if (value == nullptr) return std::nullopt;
  if (value->kind != JsonKind::kString) return error("\"" + std::string(name) + "\" is not a text");
  return value->text;
}

// A required Base64url member's bytes.
Result<std::string> BytesMember(const JsonDocument& jwk, std::string_view name,
                                const KeyError& error) {
  Result<std::optional<std::string>> text = TextMember(jwk, name, error);
  if (!text) return std::unexpected(text.error());
  if (!*text) return error("no \"" + std::string(name) + "\"");
  Result<std::string> bytes = Base64UrlDecode(**text);
  if (!bytes) return error("\"" + std::string(name) + "\": " + bytes.error().message());
  // An empty text is valid Base64url and decodes without error, so it has to be refused separately
  // here.
  if (bytes->empty()) return error("\"" + std::string(name) + "\" is empty");
  return std::move(*bytes);
}

// Should allocating the shared count throw, shared_ptr itself calls the deleter on `key`, so the
// key is not leaked.
std::shared_ptr<EVP_PKEY> Owned(EVP_PKEY* key) { return {key, EvpKeyFree()}; }

// Reads the bytes as a big-endian unsigned number: 01 00 01 becomes 65537. Leading zero bytes do
// not change the value, and the result is null when OpenSSL cannot allocate it.
Bignum BignumOf(const std::string& bytes) {
  return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()), nullptr));
}

// Imports `params` as a public key of the named type. The parameters stay the caller's and must
// live until this returns.
Result<std::shared_ptr<EVP_PKEY>> FromData(const char* type, OSSL_PARAM* params,
                                           const KeyError& error) {
  PkeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  // Starts null so that EVP_PKEY_fromdata allocates the key itself.
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    // OpenSSL queues its errors per thread; emptied here, the queue cannot mislead a later OpenSSL
    // call on this thread that consults it.
    ERR_clear_error();
    return error("not a valid " + std::string(type) + " public key");
  }
  return Owned(key);
}

Result<std::shared_ptr<EVP_PKEY>> RsaKey(const JsonDocument& jwk, const KeyError& error) {
  Result<std::string> n = BytesMember(jwk, "n", error);
  if (!n) return std::unexpected(n.error());
  Result<std::string> e = BytesMember(jwk, "e", error);
  if (!e) return std::unexpected(e.error());
  Bignum modulus = BignumOf(*n);
  Bignum exponent = BignumOf(*e);
  if (modulus == nullptr || exponent == nullptr) return error("out of memory");
  // An even or unit exponent makes every signature trivially forgeable or none verifiable.
  if (!BN_is_odd(exponent.get()) || BN_is_one(exponent.get())) {
    return error("\"e\" is not an odd exponent above 1");
  }
  // Counts from the highest set bit, not from the length of the text: a 256-byte "n" whose first
  // byte is zero has at most 2040 bits and is refused.
  if (BN_num_bits(modulus.get()) < kMinRsaBits) {
    return error("RSA modulus of " + std::to_string(BN_num_bits(modulus.get())) +
                 " bits (at least " + std::to_string(kMinRsaBits) + " required)");
  }
  // The builder keeps pointers to both numbers until OSSL_PARAM_BLD_to_param copies them out, so
  // `modulus` and `exponent` must outlive that call.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  if (build == nullptr ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    return error("out of memory");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  if (params == nullptr) return error("out of memory");
  return FromData("RSA", params.get(), error);
}

Result<std::shared_ptr<EVP_PKEY>> EcKey(const JsonDocument& jwk, const char* group,
                                        std::size_t coordinate_bytes, const KeyError& error) {
  Result<std::string> x = BytesMember(jwk, "x", error);
  if (!x) return std::unexpected(x.error());
  Result<std::string> y = BytesMember(jwk, "y", error);
  if (!y) return std::unexpected(y.error());
  // Both lengths are checked, not just their sum: 31 and 33 bytes would also make 64, but the
  // boundary between x and y would fall in the wrong place.
  if (x->size() != coordinate_bytes || y->size() != coordinate_bytes) {
    return error("\"x\" and \"y\" must be " + std::to_string(coordinate_bytes) + " bytes each");
  }
  // One format byte, then x, then y: 1 + 32 + 32 = 65 bytes on P-256 and 97 on P-384.
  std::string point = "\x04" + *x + *y;  // uncompressed
  // These entries point into `group` and `point` without copying, so both must stay alive and
  // unchanged through FromData. The length 0 makes OpenSSL measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  Result<std::shared_ptr<EVP_PKEY>> key = FromData("EC", params, error);
  if (!key) return key;
  // Runs OpenSSL's validation of the public key on the imported result, in addition to whatever
  // the import has refused already.
  PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (check == nullptr || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return error("the point is not on " + std::string(group));
  }
  return key;
}

Result<std::shared_ptr<EVP_PKEY>> Ed25519Key(const JsonDocument& jwk, const KeyError& error) {
  Result<std::string> x = BytesMember(jwk, "x", error);
  if (!x) return std::unexpected(x.error());
  if (x->size() != 32) return error("\"x\" must be 32 bytes");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size());
  if (key == nullptr) {
    ERR_clear_error();
    return error("not a valid Ed25519 public key");
  }
  return Owned(key);
}

// The one place that ties algorithm names to key families. "HS256" and "none" fit no family, so a
// public key can never be matched with them.
bool AlgorithmOfFamily(KeyFamily family, std::string_view alg) {
  switch (family) {
    case KeyFamily::kRsa:
      return alg == "RS256" || alg == "RS384" || alg == "RS512" || alg == "PS256" ||
             alg == "PS384" || alg == "PS512";
    case KeyFamily::kEcP256:
      return alg == "ES256";
    case KeyFamily::kEcP384:
      return alg == "ES384";
    case KeyFamily::kEd25519:
      return alg == "EdDSA";
  }
  return false;
}

// One key object; nullopt for a key that is skipped.
Result<std::optional<PublicKey>> ReadKey(std::string_view text, std::size_t index) {
  KeyError error(index, "");
  Result<JsonDocument> jwk = ReadJson(text, JsonRest::kWhiteSpaceOnly);
  if (!jwk) return error(jwk.error().message());
  // The name is set before the first check on members, so that even a private-member error can
  // quote it. A "kid" of another kind leaves the array place in use and is refused further down.
  if (const JsonValue* kid = jwk->Find("kid"); kid != nullptr && kid->kind == JsonKind::kString) {
    error.set_kid(kid->text);
  }
  // Runs ahead of the "enc" skip, so an encryption key with a private part still refuses the set.
  // The name alone decides: "oth":[] is refused too.
  for (const auto& member : jwk->members) {
    if (std::find(kPrivateMembers.begin(), kPrivateMembers.end(), member.name) !=
        kPrivateMembers.end()) {
      return error("holds the private member \"" + member.name +
                   "\": the set must hold public keys only");
    }
  }
  Result<std::optional<std::string>> use = TextMember(*jwk, "use", error);
  if (!use) return std::unexpected(use.error());
  // Leaves before "kid" and "kty" are looked at, so an encryption key may lack a kid or be of an
  // unsupported type without refusing the set. An absent "use" compares unequal and goes on as a
  // signing key.
  if (*use == "enc") return std::nullopt;
  Result<std::optional<std::string>> kid = TextMember(*jwk, "kid", error);
  if (!kid) return std::unexpected(kid.error());
  if (!*kid || (*kid)->empty()) return error("no \"kid\": tokens choose their key by it");
  Result<std::optional<std::string>> kty = TextMember(*jwk, "kty", error);
  if (!kty) return std::unexpected(kty.error());
  Result<std::optional<std::string>> crv = TextMember(*jwk, "crv", error);
  if (!crv) return std::unexpected(crv.error());
  Result<std::optional<std::string>> alg = TextMember(*jwk, "alg", error);
  if (!alg) return std::unexpected(alg.error());

  PublicKey key;
  key.kid = **kid;
  // Absent and empty "alg" both end up as "", which leaves the key open to its whole family.
  key.alg = alg->value_or("");
  Result<std::shared_ptr<EVP_PKEY>> made;
  const std::string kty_text = kty->value_or("");
  const std::string crv_text = crv->value_or("");
  // Each branch must set the family, because PublicKey starts out as kRsa. A new key type needs a
  // branch here and its names in AlgorithmOfFamily. A missing "kty" is "" by now and falls through
  // to the unsupported error.
  if (kty_text == "RSA") {
    key.family = KeyFamily::kRsa;
    made = RsaKey(*jwk, error);
  } else if (kty_text == "EC" && crv_text == "P-256") {
    key.family = KeyFamily::kEcP256;
    made = EcKey(*jwk, "P-256", 32, error);
  } else if (kty_text == "EC" && crv_text == "P-384") {
    key.family = KeyFamily::kEcP384;
    made = EcKey(*jwk, "P-384", 48, error);
  } else if (kty_text == "OKP" && crv_text == "Ed25519") {
    key.family = KeyFamily::kEd25519;
    made = Ed25519Key(*jwk, error);
  } else {
    return error("unsupported key type \"" + kty_text + "\"" +
                 (crv_text.empty() ? "" : " on curve \"" + crv_text + "\"") +
                 " (RSA, EC P-256 or P-384, OKP Ed25519)");
  }
  if (!made) return std::unexpected(made.error());
  if (!key.alg.empty() && !AlgorithmOfFamily(key.family, key.alg)) {
    return error("\"alg\" \"" + key.alg + "\" does not fit a " + kty_text + " key");
  }
  key.key = std::move(*made);
  return key;
}

}  // namespace

// Defined here because the header includes only OpenSSL's type declarations, which do not declare
// EVP_PKEY_free.
void EvpKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// An RSA key without "alg" fits "PS256"; one whose "alg" is "RS256" does not, though the family is
// the same.
bool KeyFits(const PublicKey& key, std::string_view alg) {
  return AlgorithmOfFamily(key.family, alg) && (key.alg.empty() || key.alg == alg);
}

Result<std::vector<PublicKey>> ReadJwks(std::string_view text) {
  Result<JsonDocument> set = ReadJson(text, JsonRest::kWhiteSpaceOnly);
  if (!set) return Fail("not JSON: " + set.error().message());
  const JsonValue* keys = set->kind == JsonKind::kObject ? set->Find("keys") : nullptr;
  if (keys == nullptr || keys->kind != JsonKind::kArray) {
    return Fail("not a key set: an object with a \"keys\" array is required");
  }
  Result<JsonDocument> array = ReadJson(keys->text, JsonRest::kWhiteSpaceOnly);
  if (!array) return Fail("\"keys\": " + array.error().message());
  std::vector<PublicKey> result;
  for (std::size_t i = 0; i < array->elements.size(); ++i) {
    const JsonValue& element = array->elements[i];
    if (element.kind != JsonKind::kObject) {
      return Fail("keys[" + std::to_string(i) + "]: not an object");
    }
    Result<std::optional<PublicKey>> key = ReadKey(element.text, i);
    if (!key) return std::unexpected(key.error());
    // `key` has two layers: the Result fails for a bad key, while an empty optional inside a
    // success is a skipped one. Skipped keys never enter `result`, so their kid cannot clash with
    // another.
    if (!*key) continue;
    // The same kid may appear once per family, since the token's algorithm settles which family is
    // meant.
    const bool duplicate = std::any_of(result.begin(), result.end(), [&](const PublicKey& k) {
      return k.kid == (*key)->kid && k.family == (*key)->family;
    });
    if (duplicate) return Fail("key \"" + (*key)->kid + "\": its \"kid\" is used twice");
    result.push_back(std::move(**key));
  }
  return result;
}

}  // namespace kvstore::util
