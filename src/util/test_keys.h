/*
 * Makes one key pair per TestKey and hands out both halves in the forms a token check takes: Jwk
 * writes the public half as JSON text, Sign makes a signature with the private half. The key is
 * generated in the constructor and only read afterwards, so the JWK and the signatures of one
 * object belong together. Jwk draws raw bytes from Bn, Point or the raw-key call and passes them
 * through Segment; Sign returns raw bytes, which a caller building a token must still encode.
 */
#pragma once

// Key pairs for the verifier's unit tests, made and used through OpenSSL's EVP interface
// directly: signing here shares no code with the verifier, and the public halves are written as
// JWKs by hand.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace kvstore::util::testing {

// Base64url without padding, through OpenSSL's encoder.
inline std::string Segment(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes but leaves out of its result. For 32 bytes that is 4 * 11 + 1 = 45; the resize leaves
  // 44, and dropping the one '=' leaves 43.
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

enum class TestKeyType { kRsa2048, kRsa1024, kP256, kP384, kEd25519 };

class TestKey {
 public:
  explicit TestKey(TestKeyType type) : type_(type) {
    switch (type) {
      case TestKeyType::kRsa2048:
        // The bit count is read from variadic arguments as a size_t, so a plain int literal would
        // have the wrong type here.
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
        break;
      case TestKeyType::kRsa1024:
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
        break;
      case TestKeyType::kP256:
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        break;
      case TestKeyType::kP384:
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
        break;
      case TestKeyType::kEd25519:
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        break;
    }
    if (key_ == nullptr) std::abort();
  }

  // The public JWK, with `extra` members (",\"alg\":\"RS256\"") before the closing brace.
  std::string Jwk(std::string_view kid, std::string_view extra = "") const {
    std::string jwk = "{\"kid\":\"" + std::string(kid) + "\",";
    if (type_ == TestKeyType::kRsa2048 || type_ == TestKeyType::kRsa1024) {
      jwk += R"("kty":"RSA","n":")" + Segment(Bn(OSSL_PKEY_PARAM_RSA_N)) + R"(","e":")" +
             Segment(Bn(OSSL_PKEY_PARAM_RSA_E)) + "\"";
    } else if (type_ == TestKeyType::kEd25519) {
      // Raw Ed25519 public keys are 32 bytes long; `size` goes in as the capacity and comes back
      // as the length written.
      unsigned char raw[32];
      std::size_t size = sizeof raw;
      EVP_PKEY_get_raw_public_key(key_.get(), raw, &size);
      jwk += R"("kty":"OKP","crv":"Ed25519","x":")" +
             Segment(std::string_view(reinterpret_cast<char*>(raw), size)) + "\"";
    } else {
      // Coordinates keep their full width, leading zeros included, so they are cut by position:
      // for P-256 x is bytes 1 to 32 and y bytes 33 to 64, after the 0x04 prefix.
      const std::size_t half = type_ == TestKeyType::kP256 ? 32 : 48;
      const std::string point = Point();
      jwk += R"("kty":"EC","crv":")" + std::string(half == 32 ? "P-256" : "P-384") + R"(","x":")" +
             Segment(point.substr(1, half)) + R"(","y":")" + Segment(point.substr(1 + half, half)) +
             "\"";
    }
    return jwk + std::string(extra) + "}";
  }

  // The uncompressed public point, 0x04 || x || y.
  std::string Point() const {
    unsigned char buffer[200];
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, buffer, sizeof buffer,
                                    &size);
    return std::string(reinterpret_cast<char*>(buffer), size);
  }

  // The signature of `input` under the JWS algorithm `alg`, in JWS form.
  std::string Sign(std::string_view alg, std::string_view input) const {
    // "EdDSA" matches no suffix and gets a null digest, as Ed25519 requires: it hashes the message
    // itself.
    const char* digest = alg.ends_with("256")   ? "SHA256"
                         : alg.ends_with("384") ? "SHA384"
                         : alg.ends_with("512") ? "SHA512"
                                                : nullptr;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, key_.get(), nullptr);
    // The padding can be set only after the init call, which fills in `pctx`. That context belongs
    // to `ctx` and is not freed separately.
    if (alg.starts_with("PS")) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    std::size_t size = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    // The first call only asks for the largest possible size. An ECDSA signature in DER may turn
    // out shorter, hence the resize after the second call.
    EVP_DigestSign(ctx.get(), nullptr, &size, in, input.size());
    std::string sig(size, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, in,
                   input.size());
    sig.resize(size);
    if (!alg.starts_with("ES")) return sig;
    // DER to R || S, each as wide as the curve's order.
    const std::size_t half = alg == "ES256" ? 32 : 48;
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets one of its own.
    const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* pair = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
    std::string raw(2 * half, '\0');
    // Pads with zeros on the left. Without the padding an r with a leading zero byte would end one
    // byte early and be read as another number.
    BN_bn2binpad(ECDSA_SIG_get0_r(pair), reinterpret_cast<unsigned char*>(raw.data()),
                 static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(pair), reinterpret_cast<unsigned char*>(raw.data()) + half,
                 static_cast<int>(half));
    ECDSA_SIG_free(pair);
    return raw;
  }

 private:
  // Gives the number as big-endian bytes without leading zeros, the form a JWK wants for n and e:
  // 65537 becomes 01 00 01. The getter allocates the BIGNUM because `bn` starts null, so it is
  // freed here.
  std::string Bn(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return bytes;
  }

  TestKeyType type_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace kvstore::util::testing
