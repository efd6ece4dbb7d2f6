#include "util/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "base/failure.h"
#include "text/json_reader.h"
#include "util/base64.h"

namespace kvstore::util {
namespace {

using text::JsonDocument;
using text::JsonKind;
using text::JsonRest;
using text::JsonValue;
using text::ReadJson;

// Every method name a token may carry; any other "alg" is refused before the signature is
// looked at. Only the HMAC names can verify, since the key is a byte string.
constexpr std::array<std::string_view, 14> kKnownMethods = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

EVP_MAC* Hmac() {
  static const std::unique_ptr<EVP_MAC, MacFree> kHmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return kHmac.get();
}

// HMAC contexts keyed with the token key, one per method, made once by SetJwtKey. Each thread
// verifies with its own copy of one (below) instead of setting up HMAC afresh: that set-up
// fetches the digest through OpenSSL's shared, locked tables and hashes the key, and under many
// threads the lock and reference counts cost more than the MAC itself. Null where the key could
// not be set.
struct KeyedHmacs {
  MacContext sha256;
  MacContext sha384;
  MacContext sha512;
};
KeyedHmacs keyed_hmacs;

MacContext KeyedHmac(const char* digest, const std::string& key) {
  MacContext ctx(EVP_MAC_CTX_new(Hmac()));
  if (ctx == nullptr) return nullptr;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1) {
    return nullptr;
  }
  return ctx;
}

// Bumped by SetJwtKey, so that each thread copies the keyed contexts of the current key.
std::uint64_t key_generation = 0;

// Per thread, a copy of each keyed context, made at its first use. EVP_MAC_init without a key
// restarts a copy from the key's inner hash state; copying the shared context for every token
// instead allocates and frees a dozen objects.
struct ThreadHmacs {
  std::uint64_t generation = 0;
  MacContext sha256;
  MacContext sha384;
  MacContext sha512;
};

// This thread's HMAC context for an HMAC method name, ready for a new message; none for every
// other name, or when the key could not be set.
EVP_MAC_CTX* HmacFor(std::string_view method) {
  thread_local ThreadHmacs hmacs;
  if (hmacs.generation != key_generation) {
    hmacs.generation = key_generation;
    hmacs.sha256.reset();
    hmacs.sha384.reset();
    hmacs.sha512.reset();
  }
  MacContext* copy = nullptr;
  const EVP_MAC_CTX* keyed = nullptr;
  if (method == "HS256") {
    copy = &hmacs.sha256;
    keyed = keyed_hmacs.sha256.get();
  } else if (method == "HS384") {
    copy = &hmacs.sha384;
    keyed = keyed_hmacs.sha384.get();
  } else if (method == "HS512") {
    copy = &hmacs.sha512;
    keyed = keyed_hmacs.sha512.get();
  }
  if (keyed == nullptr) return nullptr;
  if (*copy == nullptr) {
    copy->reset(EVP_MAC_CTX_dup(keyed));
    return copy->get();
  }
  if (EVP_MAC_init(copy->get(), nullptr, 0, nullptr) != 1) {
    copy->reset();
    return nullptr;
  }
  return copy->get();
}

bool HmacMatches(EVP_MAC_CTX* ctx, std::string_view input, std::string_view signature) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t mac_size = 0;
  if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1 ||
      EVP_MAC_final(ctx, mac.data(), &mac_size, mac.size()) != 1) {
    return false;
  }
  return mac_size == signature.size() && CRYPTO_memcmp(mac.data(), signature.data(), mac_size) == 0;
}

// Header and claims: Base64url, then one JSON object or null, every number within range.
std::optional<JsonDocument> DecodeObjectSegment(std::string_view segment) {
  Result<std::string> bytes = Base64UrlDecode(segment);
  if (!bytes) return std::nullopt;
  Result<JsonDocument> doc = ReadJson(*bytes, JsonRest::kWhiteSpaceOnly);
  if (!doc || doc->number_out_of_range) return std::nullopt;
  if (doc->kind != JsonKind::kObject && doc->kind != JsonKind::kNull) return std::nullopt;
  return std::move(*doc);
}

// "exp" and "nbf": absent or 0 passes; any other number counts in whole seconds (the fraction
// cut off); anything but a number is refused as malformed.
enum class TimeClaim { kExpiry, kNotBefore };

std::optional<metrics::TokenRefusal> CheckTimeClaim(const JsonDocument& claims,
                                                    std::string_view name, TimeClaim which,
                                                    std::int64_t now) {
  const JsonValue* value = claims.Find(name);
  if (value == nullptr) return std::nullopt;
  if (value->kind != JsonKind::kNumber) return metrics::TokenRefusal::kMalformed;
  if (value->number == 0) return std::nullopt;
  // Compared as doubles: a whole second count and any Unix time are exact there, so far-off
  // claims need no conversion to an integer.
  const double second = std::trunc(value->number);
  const double current = static_cast<double>(now);
  if (which == TimeClaim::kExpiry) {
    if (current < second) return std::nullopt;
    return metrics::TokenRefusal::kExpired;
  }
  if (current >= second) return std::nullopt;
  return metrics::TokenRefusal::kNotYetValid;
}

// The checks of a verifier with default settings, in its order; the claims on success, else
// nullopt with the reason in `refusal`.
std::optional<JsonDocument> Verify(std::string_view token, const UnixClock& now,
                                   std::optional<metrics::TokenRefusal>& refusal) {
  refusal = metrics::TokenRefusal::kMalformed;
  const std::size_t first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const std::size_t second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view signing_input = token.substr(0, second_dot);
  std::optional<JsonDocument> header = DecodeObjectSegment(token.substr(0, first_dot));
  if (!header) return std::nullopt;
  std::optional<JsonDocument> claims =
      DecodeObjectSegment(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!claims) return std::nullopt;
  const JsonValue* alg = header->Find("alg");
  if (alg == nullptr || alg->kind != JsonKind::kString ||
      std::find(kKnownMethods.begin(), kKnownMethods.end(), alg->text) == kKnownMethods.end()) {
    return std::nullopt;
  }
  Result<std::string> signature = Base64UrlDecode(token.substr(second_dot + 1));
  if (!signature) return std::nullopt;
  refusal = metrics::TokenRefusal::kBadSignature;
  EVP_MAC_CTX* hmac = HmacFor(alg->text);
  if (hmac == nullptr || !HmacMatches(hmac, signing_input, *signature)) return std::nullopt;
  const std::int64_t current = now();
  refusal = CheckTimeClaim(*claims, "exp", TimeClaim::kExpiry, current);
  if (!refusal) refusal = CheckTimeClaim(*claims, "nbf", TimeClaim::kNotBefore, current);
  if (refusal) return std::nullopt;
  return claims;
}

std::string_view KindName(const JsonValue* value) {
  if (value == nullptr) return "no value";
  switch (value->kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "a boolean";
    case JsonKind::kNumber:
      return "a number";
    case JsonKind::kString:
      return "a text";
    case JsonKind::kArray:
      return "a list";
    case JsonKind::kObject:
      return "an object";
  }
  return "an unknown value";
}

const JsonValue& RequireClaim(const JsonDocument& claims, std::string_view name, JsonKind kind,
                              std::string_view expected) {
  const JsonValue* value = claims.Find(name);
  if (value == nullptr || value->kind != kind) {
    Raise("token claim \"" + std::string(name) + "\": expected " + std::string(expected) +
          ", found " + std::string(KindName(value)));
  }
  return *value;
}

// Truncation toward zero, saturating where a double leaves the 64-bit range.
std::int64_t TruncateToInt64(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetJwtKey(std::string key) {
  ++key_generation;
  keyed_hmacs = {KeyedHmac("SHA256", key), KeyedHmac("SHA384", key), KeyedHmac("SHA512", key)};
}

JWTClaims ParseJWT(std::string_view token, const UnixClock& now) {
  JWTClaims result;
  std::optional<JsonDocument> claims = Verify(token, now, result.refusal);
  if (!claims) return result;
  result.uid = RequireClaim(*claims, "uid", JsonKind::kString, "a text").text;
  result.platform = RequireClaim(*claims, "platform", JsonKind::kString, "a text").text;
  result.platform_id = RequireClaim(*claims, "platformId", JsonKind::kString, "a text").text;
  const double exp = RequireClaim(*claims, "exp", JsonKind::kNumber, "a number").number;
  if (TruncateToInt64(exp) < now()) {
    result.expired = true;
    result.refusal = metrics::TokenRefusal::kExpired;
    return result;
  }
  result.ok = true;
  return result;
}

JWTClaims ParseJWT(std::string_view token) { return ParseJWT(token, SystemUnixSeconds); }

}  // namespace kvstore::util
