#include "util/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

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
#include "util/signature.h"
#include "util/token_cache.h"

namespace kvstore::util {
namespace {

using text::JsonDocument;
using text::JsonKind;
using text::JsonRest;
using text::JsonValue;
using text::ReadJson;

// Every method name a token may carry; any other "alg" is refused before the signature is
// looked at.
constexpr std::array<std::string_view, 14> kKnownMethods = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

std::optional<HmacMethod> HmacMethodOf(std::string_view alg) {
  if (alg == "HS256") return HmacMethod::kSha256;
  if (alg == "HS384") return HmacMethod::kSha384;
  if (alg == "HS512") return HmacMethod::kSha512;
  return std::nullopt;
}

// What one thread keeps between tokens, for the set of keys it last verified with.
struct ThreadState {
  std::uint64_t generation = 0;
  std::shared_ptr<const TokenKeys> keys;
  // Per method and secret, this thread's copy of the keyed context, made at its first use.
  // EVP_MAC_init without a key restarts a copy from the key's inner hash state; keying a context
  // afresh fetches the digest through OpenSSL's shared, locked tables and hashes the key, and
  // under many threads the lock and reference counts cost more than the MAC itself.
  std::array<std::vector<MacContext>, kHmacMethods> hmacs;
  VerifiedTokenCache cache;
};

// This thread's state, on the set `holder` holds now.
ThreadState& StateFor(const TokenKeyHolder& holder) {
  thread_local ThreadState state;
  if (state.keys == nullptr || state.generation != holder.generation()) {
    state.keys = holder.Current();
    state.generation = state.keys->generation();
    for (auto& copies : state.hmacs) copies.clear();
    state.cache.Clear();
  }
  return state;
}

// This thread's HMAC context for the secret at `index`, ready for a new message; null when
// OpenSSL fails.
EVP_MAC_CTX* ThreadHmac(ThreadState& state, HmacMethod method, std::size_t index) {
  const std::vector<MacContext>& keyed = state.keys->Hmacs(method);
  std::vector<MacContext>& copies = state.hmacs[static_cast<std::size_t>(method)];
  if (copies.size() != keyed.size()) copies.resize(keyed.size());
  MacContext& copy = copies[index];
  if (copy == nullptr) {
    copy.reset(EVP_MAC_CTX_dup(keyed[index].get()));
    return copy.get();
  }
  if (EVP_MAC_init(copy.get(), nullptr, 0, nullptr) != 1) {
    copy.reset();
    return nullptr;
  }
  return copy.get();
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

std::optional<metrics::TokenRefusal> CheckTime(std::optional<double> value, TimeClaim which,
                                               std::int64_t now) {
  if (!value || *value == 0) return std::nullopt;
  // Compared as doubles: a whole second count and any Unix time are exact there, so far-off
  // claims need no conversion to an integer.
  const double second = std::trunc(*value);
  const double current = static_cast<double>(now);
  if (which == TimeClaim::kExpiry) {
    if (current < second) return std::nullopt;
    return metrics::TokenRefusal::kExpired;
  }
  if (current >= second) return std::nullopt;
  return metrics::TokenRefusal::kNotYetValid;
}

std::optional<metrics::TokenRefusal> CheckTimeClaim(const JsonDocument& claims,
                                                    std::string_view name, TimeClaim which,
                                                    std::int64_t now) {
  const JsonValue* value = claims.Find(name);
  if (value == nullptr) return std::nullopt;
  if (value->kind != JsonKind::kNumber) return metrics::TokenRefusal::kMalformed;
  return CheckTime(value->number, which, now);
}

// "aud" is one text or a list of them.
bool NamesAudience(const JsonValue* aud, const std::string& audience) {
  if (aud == nullptr) return false;
  if (aud->kind == JsonKind::kString) return aud->text == audience;
  if (aud->kind != JsonKind::kArray) return false;
  Result<JsonDocument> list = ReadJson(aud->text, JsonRest::kWhiteSpaceOnly);
  if (!list) return false;
  return std::any_of(list->elements.begin(), list->elements.end(), [&](const JsonValue& v) {
    return v.kind == JsonKind::kString && v.text == audience;
  });
}

std::optional<metrics::TokenRefusal> CheckParties(const JsonDocument& claims,
                                                  const TokenKeys& keys) {
  if (!keys.issuer().empty()) {
    const JsonValue* iss = claims.Find("iss");
    if (iss == nullptr || iss->kind != JsonKind::kString || iss->text != keys.issuer()) {
      return metrics::TokenRefusal::kBadIssuer;
    }
  }
  if (!keys.audience().empty() && !NamesAudience(claims.Find("aud"), keys.audience())) {
    return metrics::TokenRefusal::kBadAudience;
  }
  return std::nullopt;
}

// The signature under the keys of the token's algorithm: every secret for an HMAC name (each
// compared in constant time), the public key named by "kid" for the others.
std::optional<metrics::TokenRefusal> CheckSignature(const JsonDocument& header,
                                                    std::string_view alg,
                                                    std::string_view signing_input,
                                                    std::string_view signature,
                                                    ThreadState& state) {
  if (const std::optional<HmacMethod> method = HmacMethodOf(alg)) {
    const std::size_t secrets = state.keys->Hmacs(*method).size();
    if (secrets == 0) return metrics::TokenRefusal::kUnknownKey;
    for (std::size_t i = 0; i < secrets; ++i) {
      EVP_MAC_CTX* hmac = ThreadHmac(state, *method, i);
      if (hmac != nullptr && HmacMatches(hmac, signing_input, signature)) return std::nullopt;
    }
    return metrics::TokenRefusal::kBadSignature;
  }
  // An unsigned token never verifies.
  if (alg == "none") return metrics::TokenRefusal::kBadSignature;
  const JsonValue* kid = header.Find("kid");
  const PublicKey* key = kid != nullptr && kid->kind == JsonKind::kString
                             ? state.keys->FindPublicKey(kid->text, alg)
                             : nullptr;
  if (key == nullptr) return metrics::TokenRefusal::kUnknownKey;
  if (!VerifySignature(alg, *key, signing_input, signature)) {
    return metrics::TokenRefusal::kBadSignature;
  }
  return std::nullopt;
}

// The checks of a verifier with default settings, in its order; the claims on success, else
// nullopt with the reason in `refusal`.
std::optional<JsonDocument> Verify(std::string_view token, ThreadState& state, const UnixClock& now,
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
  refusal = CheckSignature(*header, alg->text, signing_input, *signature, state);
  if (refusal) return std::nullopt;
  const std::int64_t current = now();
  refusal = CheckTimeClaim(*claims, "exp", TimeClaim::kExpiry, current);
  if (!refusal) refusal = CheckTimeClaim(*claims, "nbf", TimeClaim::kNotBefore, current);
  if (!refusal) refusal = CheckParties(*claims, *state.keys);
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

// The expiry test of a token past its checks: "exp" below the current second (read afresh)
// marks it expired.
JWTClaims Outcome(const VerifiedToken& token, const UnixClock& now) {
  JWTClaims result;
  result.uid = token.uid;
  result.platform = token.platform;
  result.platform_id = token.platform_id;
  if (TruncateToInt64(token.exp) < now()) {
    result.expired = true;
    result.refusal = metrics::TokenRefusal::kExpired;
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace

JWTClaims ParseJWT(std::string_view token, const TokenKeyHolder& keys, const UnixClock& now) {
  ThreadState& state = StateFor(keys);
  if (const VerifiedToken* known = state.cache.Find(token)) {
    const std::int64_t current = now();
    std::optional<metrics::TokenRefusal> refusal =
        CheckTime(known->exp, TimeClaim::kExpiry, current);
    if (!refusal) refusal = CheckTime(known->nbf, TimeClaim::kNotBefore, current);
    if (refusal) {
      JWTClaims refused;
      refused.refusal = refusal;
      return refused;
    }
    return Outcome(*known, now);
  }
  JWTClaims refused;
  std::optional<JsonDocument> claims = Verify(token, state, now, refused.refusal);
  if (!claims) return refused;
  VerifiedToken verified;
  verified.uid = RequireClaim(*claims, "uid", JsonKind::kString, "a text").text;
  verified.platform = RequireClaim(*claims, "platform", JsonKind::kString, "a text").text;
  verified.platform_id = RequireClaim(*claims, "platformId", JsonKind::kString, "a text").text;
  verified.exp = RequireClaim(*claims, "exp", JsonKind::kNumber, "a number").number;
  if (const JsonValue* nbf = claims->Find("nbf")) verified.nbf = nbf->number;
  JWTClaims result = Outcome(verified, now);
  if (result.ok) state.cache.Insert(token, std::move(verified));
  return result;
}

JWTClaims ParseJWT(std::string_view token, const TokenKeyHolder& keys) {
  return ParseJWT(token, keys, SystemUnixSeconds);
}

}  // namespace kvstore::util
