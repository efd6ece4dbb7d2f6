/*
 * Builds complete sets of token keys and publishes the one in use. Make keys an HMAC context for
 * each digest and secret up front, so that verifying starts from a duplicate instead of keying
 * again. TokenKeyHolder swaps sets under its lock and announces the swap through the generation
 * number.
 */
#include "util/token_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace kvstore::util {
namespace {

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};

// Fetched on the first call and shared from then on; initialisation of a function-local static is
// thread-safe.
EVP_MAC* Hmac() {
  static const std::unique_ptr<EVP_MAC, MacFree> kHmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return kHmac.get();
}

MacContext KeyedHmac(const char* digest, const std::string& key) {
  MacContext ctx(EVP_MAC_CTX_new(Hmac()));
  if (ctx == nullptr) return nullptr;
  // Length 0 makes OpenSSL measure the digest name itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1) {
    return nullptr;
  }
  return ctx;
}

// Relaxed increments suffice, as the numbers need only differ. The first set gets 1.
std::atomic<std::uint64_t> last_generation{0};

}  // namespace

void MacContextFree::operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }

Result<std::shared_ptr<const TokenKeys>> TokenKeys::Make(TokenKeySettings settings) {
  std::shared_ptr<TokenKeys> keys(new TokenKeys());
  keys->generation_ = last_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  constexpr const char* kDigests[kHmacMethods] = {"SHA256", "SHA384", "SHA512"};
  // Each method's list keeps the order of the secrets; two secrets make six contexts.
  for (std::size_t method = 0; method < kHmacMethods; ++method) {
    for (const std::string& secret : settings.secrets) {
      MacContext keyed = KeyedHmac(kDigests[method], secret);
      if (keyed == nullptr) return Fail("cannot key HMAC-" + std::string(kDigests[method]));
      keys->hmacs_[method].push_back(std::move(keyed));
    }
  }
  keys->public_keys_ = std::move(settings.public_keys);
  keys->issuer_ = std::move(settings.issuer);
  keys->audience_ = std::move(settings.audience);
  return keys;
}

// Keys may share a `kid`: the first that also fits `alg` wins. The pointer lives as long as this
// set.
const PublicKey* TokenKeys::FindPublicKey(std::string_view kid, std::string_view alg) const {
  for (const PublicKey& key : public_keys_) {
    if (key.kid == kid && KeyFits(key, alg)) return &key;
  }
  return nullptr;
}

// `keys_` is declared before `generation_`, so it is already set when the number is read through
// it; `keys` must not be null.
TokenKeyHolder::TokenKeyHolder(std::shared_ptr<const TokenKeys> keys)
    : keys_(std::move(keys)), generation_(keys_->generation()) {}

void TokenKeyHolder::Replace(std::shared_ptr<const TokenKeys> keys) {
  std::shared_ptr<const TokenKeys> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(keys_);
    keys_ = std::move(keys);
    // Stored while the lock is held, so a reader that sees the new number and then calls Current
    // gets this set or a later one.
    generation_.store(keys_->generation(), std::memory_order_release);
  }
  // The old set goes when the last thread that verified with it lets go, outside the lock.
}

std::shared_ptr<const TokenKeys> TokenKeyHolder::Current() const {
  std::lock_guard lock(mu_);
  return keys_;
}

}  // namespace kvstore::util
