/*
 * Checks a token's signature against a public key through OpenSSL's EVP interface. VerifySignature
 * first has KeyFits match the key to the algorithm; only then does Verify choose the digest, set
 * the RSA padding or turn an ECDSA signature into DER, and run the check. A failure inside Verify
 * comes back as false, after which the thread's OpenSSL errors are cleared.
 */
#include "util/signature.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>
#include <string>

namespace kvstore::util {
namespace {

struct MdContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

const char* DigestOf(std::string_view alg) {
  if (alg.ends_with("256")) return "SHA256";
  if (alg.ends_with("384")) return "SHA384";
  if (alg.ends_with("512")) return "SHA512";
  return nullptr;  // EdDSA hashes inside the signature scheme
}

// JWS carries an ECDSA signature as R and S, each as wide as the curve's order; EVP wants DER.
std::optional<std::string> EcdsaDer(std::string_view raw, std::size_t half) {
  // The reads below rely on this exact width: with a half of 32, 64 bytes pass and 66 do not.
  if (raw.size() != 2 * half) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so here both must still be freed;
  // BN_free ignores null.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(size), '\0');
  // i2d_ECDSA_SIG moves the pointer past what it wrote, hence a separate variable.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != size) return std::nullopt;
  return der;
}

bool Verify(std::string_view alg, const PublicKey& key, std::string_view input,
            std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdContextFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pkey_ctx = nullptr;
  if (ctx == nullptr || EVP_DigestVerifyInit_ex(ctx.get(), &pkey_ctx, DigestOf(alg), nullptr,
                                                nullptr, key.key.get(), nullptr) != 1) {
    return false;
  }
  if (key.family == KeyFamily::kRsa) {
    const bool pss = alg.starts_with("PS");
    // PSS also fixes the salt to the digest's length, 32 bytes for PS256; another salt length is
    // refused.
    if (EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) !=
            1 ||
        (pss && EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey_ctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
      return false;
    }
  }
  // Declared outside the block because `signature` is made to view its bytes until the final call.
  std::optional<std::string> der;
  if (key.family == KeyFamily::kEcP256 || key.family == KeyFamily::kEcP384) {
    der = EcdsaDer(signature, key.family == KeyFamily::kEcP256 ? 32 : 48);
    if (!der) return false;
    signature = *der;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

}  // namespace

bool VerifySignature(std::string_view alg, const PublicKey& key, std::string_view input,
                     std::string_view signature) {
  if (!KeyFits(key, alg)) return false;
  const bool verified = Verify(alg, key, input, signature);
  // A refused signature leaves its reasons on this thread's error queue, which nothing reads.
  if (!verified) ERR_clear_error();
  return verified;
}

}  // namespace kvstore::util
