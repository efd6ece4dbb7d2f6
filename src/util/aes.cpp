#include "util/aes.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <utility>

#include "base/failure.h"
#include "util/base64.h"

namespace kvstore::util {
namespace {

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
const EVP_CIPHER* Aes256Cbc() {
  static const Cipher kAes256(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
  return kAes256.get();
}

Status CheckKey(std::string_view key) {
  if (key.size() != kAesKeyBytes) {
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
        EVP_CipherInit_ex2(fresh.get(), Aes256Cbc(), key_bytes, key_bytes, encrypting ? 1 : 0,
                           nullptr) != 1 ||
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

// Appends p = blockSize - (size mod blockSize) bytes of value p, so 1 to blockSize bytes.
std::string pkcs7Padding(std::string_view data, std::size_t blockSize) {
  const std::size_t padding = blockSize - data.size() % blockSize;
  std::string out;
  out.reserve(data.size() + padding);
  out.append(data);
  out.append(padding, static_cast<char>(padding));
  return out;
}

// Drops as many trailing bytes as the last byte says, 0 included, without looking at them;
// raises a Failure when that exceeds the length. `data` must not be empty.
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

// Takes the ciphertext over, to decrypt it in place.
Result<std::string> decrypt(std::string data, std::string_view key) {
  if (Status checked = CheckKey(key); !checked) return std::unexpected(checked.error());
  if (data.size() % kBlockSize != 0) Raise("crypto/cipher: input not full blocks");
  if (data.empty()) return Fail("加密字符串错误！");
  Result<std::string> plain = RunCbc(std::move(data), key, false);
  if (!plain) return plain;
  return pkcs7UnPadding(std::move(*plain));
}

}  // namespace

void SetAesKey(std::string key) { aesKey = std::move(key); }

Result<std::string> AesEncrypt(std::string_view data) {
  Result<std::string> cipher = encrypt(data, aesKey);
  if (!cipher) return cipher;
  return Base64Encode(*cipher);
}

Result<std::string> AesDecrypt(std::string_view data) {
  Result<std::string> cipher = Base64Decode(data);
  if (!cipher) return cipher;
  return decrypt(std::move(*cipher), aesKey);
}

std::string MustAesEncrypt(std::string_view data) { return AesEncrypt(data).value_or(""); }

std::string MustAesDecrypt(std::string_view data) { return AesDecrypt(data).value_or(""); }

}  // namespace kvstore::util
