#pragma once

#include <openssl/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "util/jwks.h"

namespace kvstore::util {

struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const;
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// The HMAC methods, in the order of TokenKeys::Hmacs.
enum class HmacMethod { kSha256, kSha384, kSha512 };
inline constexpr std::size_t kHmacMethods = 3;

struct TokenKeySettings {
  // HMAC keys shared with token issuers, used as they stand, the current one first. None: HMAC
  // tokens are refused.
  std::vector<std::string> secrets;
  std::vector<PublicKey> public_keys;
  std::string issuer;    // "iss" must equal it; empty: not checked
  std::string audience;  // "aud" must be or hold it; empty: not checked
};

// One whole set of what tokens are checked against. Immutable once made, and shared by every
// thread that verifies; a reload makes a new set instead of changing one.
class TokenKeys {
 public:
  // Fails only when OpenSSL cannot key an HMAC context.
  static Result<std::shared_ptr<const TokenKeys>> Make(TokenKeySettings settings);

  // Tells this set from every other one made in the process.
  std::uint64_t generation() const { return generation_; }
  // Per secret, current first: an HMAC context keyed with it for `method`, ready to be
  // duplicated (a keyed context is not to be used by two threads at once).
  const std::vector<MacContext>& Hmacs(HmacMethod method) const {
    return hmacs_[static_cast<std::size_t>(method)];
  }
  // The key named `kid` that fits `alg`, or null.
  const PublicKey* FindPublicKey(std::string_view kid, std::string_view alg) const;
  const std::string& issuer() const { return issuer_; }
  const std::string& audience() const { return audience_; }

 private:
  TokenKeys() = default;

  std::uint64_t generation_ = 0;
  std::array<std::vector<MacContext>, kHmacMethods> hmacs_;
  std::vector<PublicKey> public_keys_;
  std::string issuer_;
  std::string audience_;
};

// Holds the token keys in use; the owner swaps in a whole new set on reload. Safe from any
// thread. Verifiers read generation() on every token (one atomic load of a line that only a
// reload writes) and take the set, under the lock, only when it has changed.
class TokenKeyHolder {
 public:
  explicit TokenKeyHolder(std::shared_ptr<const TokenKeys> keys);

  void Replace(std::shared_ptr<const TokenKeys> keys);
  std::shared_ptr<const TokenKeys> Current() const;
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const TokenKeys> keys_;
  std::atomic<std::uint64_t> generation_;
};

}  // namespace kvstore::util
