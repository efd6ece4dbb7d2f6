#include "util/aes.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <utility>

#include "base/failure.h"
#include "util/base64.h"

namespace kvstore::util {
namespace {

// As the AES primitive reports it, whatever the key size.
constexpr std::size_t kBlockSize = 16;

std::string aesKey;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

// Fetched once: an implicit fetch on every call costs a lookup in the provider store.
const EVP_CIPHER* CbcCipher(std::size_t key_size) {
  static const Cipher kAes128(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  static const Cipher kAes192(EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr));
  static const Cipher kAes256(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
  switch (key_size) {
    case 16:
      return kAes128.get();
    case 24:
      return kAes192.get();
    case 32:
      return kAes256.get();
    default:
      return nullptr;
  }
}

Status CheckKey(std::string_view key) {
  if (CbcCipher(key.size()) == nullptr) {
    return Fail("invalid AES key size " + std::to_string(key.size()));
  }
  return {};
}

std::unexpected<Error> CbcFailed(bool encrypting) {
  return Fail(encrypting ? "AES-CBC encryption failed" : "AES-CBC decryption failed");
}

// Per thread, the two contexts of the key used last, each keyed once. Setting up a context
// allocates it and expands the key, which costs more than the few blocks of a value; a keyed
// context only needs its initialisation vector reset for the next value.
struct KeyedContexts {
  std::string key;
  CipherContext encrypting;
  CipherContext decrypting;
};

KeyedContexts& ThreadContexts() {
  thread_local KeyedContexts contexts;
  return contexts;
}

// A context ready to run CBC from the start under `key`, or null when it cannot be set up.
EVP_CIPHER_CTX* KeyedContext(std::string_view key, bool encrypting) {
  KeyedContexts& contexts = ThreadContexts();
  if (contexts.key != key) {
    contexts.key = key;
    contexts.encrypting.reset();
    contexts.decrypting.reset();
  }
  CipherContext& ctx = encrypting ? contexts.encrypting : contexts.decrypting;
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  if (ctx == nullptr) {
    CipherContext fresh(EVP_CIPHER_CTX_new());
    if (fresh == nullptr ||
        EVP_CipherInit_ex2(fresh.get(), CbcCipher(key.size()), key_bytes, key_bytes,
                           encrypting ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(fresh.get(), 0) != 1) {
      return nullptr;
    }
    ctx = std::move(fresh);
    return ctx.get();
  }
  // No cipher and no key: the key schedule and the padding setting stay, the IV starts over.
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, key_bytes, encrypting ? 1 : 0, nullptr) !=
      1) {
    ctx.reset();
    return nullptr;
  }
  return ctx.get();
}

// Runs AES-CBC over whole blocks with EVP's own padding off (the padding is ours), in place.
// `data.size()` must be a multiple of the block size.
Result<std::string> RunCbc(std::string data, std::string_view key, bool encrypting) {
  EVP_CIPHER_CTX* ctx = KeyedContext(key, encrypting);
  if (ctx == nullptr) return CbcFailed(encrypting);
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx, bytes, &written, bytes, static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, bytes + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != data.size()) {
    // A context that failed half-way is not trusted with the next value.
    (encrypting ? ThreadContexts().encrypting : ThreadContexts().decrypting).reset();
    return CbcFailed(encrypting);
  }
  return data;
}

// The decryption of `decrypt`, over a ciphertext the caller hands over (decrypted in place).
Result<std::string> DecryptOwned(std::string data, std::string_view key) {
  if (Status checked = CheckKey(key); !checked) return std::unexpected(checked.error());
  if (data.size() % kBlockSize != 0) Raise("crypto/cipher: input not full blocks");
  if (data.empty()) return Fail("加密字符串错误！");
  Result<std::string> plain = RunCbc(std::move(data), key, false);
  if (!plain) return plain;
  return pkcs7UnPadding(std::move(*plain));
}

}  // namespace

Status SetAesKey(std::string key) {
  aesKey = std::move(key);
  return CheckKey(aesKey);
}

std::string pkcs7Padding(std::string_view data, std::size_t blockSize) {
  const std::size_t padding = blockSize - data.size() % blockSize;
  std::string out;
  out.reserve(data.size() + padding);
  out.append(data);
  out.append(padding, static_cast<char>(padding));
  return out;
}

std::string pkcs7UnPadding(std::string data) {
  const std::size_t padding = static_cast<unsigned char>(data.back());
  if (padding > data.size()) {
    Raise("pkcs7 unpadding length out of range: last byte " + std::to_string(padding) + " of " +
          std::to_string(data.size()) + " bytes");
  }
  data.resize(data.size() - padding);
  return data;
}

Result<std::string> encrypt(std::string_view data, std::string_view key) {
  if (Status checked = CheckKey(key); !checked) return std::unexpected(checked.error());
  return RunCbc(pkcs7Padding(data, kBlockSize), key, true);
}

Result<std::string> decrypt(std::string_view data, std::string_view key) {
  return DecryptOwned(std::string(data), key);
}

Result<std::string> AesEncrypt(std::string_view data) {
  Result<std::string> cipher = encrypt(data, aesKey);
  if (!cipher) return cipher;
  return Base64Encode(*cipher);
}

Result<std::string> AesDecrypt(std::string_view data) {
  Result<std::string> cipher = Base64Decode(data);
  if (!cipher) return cipher;
  return DecryptOwned(std::move(*cipher), aesKey);
}

std::string MustAesEncrypt(std::string_view data) { return AesEncrypt(data).value_or(""); }

std::string MustAesDecrypt(std::string_view data) { return AesDecrypt(data).value_or(""); }

}  // namespace kvstore::util
