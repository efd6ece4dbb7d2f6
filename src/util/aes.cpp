#include "util/aes.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/failure.h"
#include "text/utf8.h"
#include "util/base64.h"

namespace kvstore::util {
namespace {

constexpr std::size_t kBlockSize = 16;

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

std::atomic<std::uint64_t> next_serial{1};

Status CheckKey(const AesKey& key) {
  if (key.bytes().size() != kAesKeyBytes) {
    return Fail("invalid AES key size " + std::to_string(key.bytes().size()));
  }
  return {};
}

std::unexpected<Error> CbcFailed(bool encrypting) {
  return Fail(encrypting ? "AES-CBC encryption failed" : "AES-CBC decryption failed");
}

// The two contexts of one key on one thread, each keyed once. Setting up a context allocates it
// and expands the key, which costs more than the few blocks of a value; a keyed context only
// needs its initialisation vector reset for the next value.
struct KeyedContexts {
  std::uint64_t serial = 0;  // 0: free
  CipherContext encrypting;
  CipherContext decrypting;
};

// The service uses one key; the rekey command two, in turn. A key not among the last few used
// takes the slot used least recently.
constexpr std::size_t kSlots = 4;

struct ThreadContexts {
  std::array<KeyedContexts, kSlots> slots;
  std::array<std::uint64_t, kSlots> last_use{};
  std::uint64_t uses = 0;
};

ThreadContexts& Contexts() {
  thread_local ThreadContexts contexts;
  return contexts;
}

KeyedContexts& SlotFor(const AesKey& key) {
  ThreadContexts& contexts = Contexts();
  ++contexts.uses;
  std::size_t oldest = 0;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (contexts.slots[i].serial == key.serial()) {
      contexts.last_use[i] = contexts.uses;
      return contexts.slots[i];
    }
    if (contexts.last_use[i] < contexts.last_use[oldest]) oldest = i;
  }
  KeyedContexts& slot = contexts.slots[oldest];
  slot.serial = key.serial();
  slot.encrypting.reset();
  slot.decrypting.reset();
  contexts.last_use[oldest] = contexts.uses;
  return slot;
}

// A context ready to run CBC from the start under `key`, or null when it cannot be set up.
EVP_CIPHER_CTX* KeyedContext(CipherContext& ctx, const AesKey& key, bool encrypting) {
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.bytes().data());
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
Result<std::string> RunCbc(std::string data, const AesKey& key, bool encrypting) {
  KeyedContexts& slot = SlotFor(key);
  CipherContext& owned = encrypting ? slot.encrypting : slot.decrypting;
  EVP_CIPHER_CTX* ctx = KeyedContext(owned, key, encrypting);
  if (ctx == nullptr) return CbcFailed(encrypting);
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx, bytes, &written, bytes, static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, bytes + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != data.size()) {
    // A context that failed half-way is not trusted with the next value.
    owned.reset();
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

// Whether `data` (whole blocks, not empty) ends in 1 to blockSize bytes that all hold their
// count.
bool HasStrictPadding(std::string_view data) {
  const std::size_t padding = static_cast<unsigned char>(data.back());
  if (padding == 0 || padding > kBlockSize) return false;
  for (std::size_t i = data.size() - padding; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != padding) return false;
  }
  return true;
}

Result<std::string> encrypt(std::string_view data, const AesKey& key) {
  if (Status checked = CheckKey(key); !checked) return std::unexpected(checked.error());
  return RunCbc(pkcs7Padding(data, kBlockSize), key, true);
}

// Takes the ciphertext over, to decrypt it in place.
Result<std::string> decrypt(std::string data, const AesKey& key) {
  if (Status checked = CheckKey(key); !checked) return std::unexpected(checked.error());
  if (data.size() % kBlockSize != 0) Raise("crypto/cipher: input not full blocks");
  if (data.empty()) return Fail("加密字符串错误！");
  Result<std::string> plain = RunCbc(std::move(data), key, false);
  if (!plain) return plain;
  return pkcs7UnPadding(std::move(*plain));
}

}  // namespace

AesKey::AesKey(std::string bytes)
    : bytes_(std::move(bytes)), serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

AesKey::~AesKey() = default;

Result<std::string> AesEncrypt(const AesKey& aesKey, std::string_view data) {
  Result<std::string> cipher = encrypt(data, aesKey);
  if (!cipher) return cipher;
  return Base64Encode(*cipher);
}

Result<std::string> AesDecrypt(const AesKey& aesKey, std::string_view data) {
  Result<std::string> cipher = Base64Decode(data);
  if (!cipher) return cipher;
  return decrypt(std::move(*cipher), aesKey);
}

std::string MustAesEncrypt(const AesKey& aesKey, std::string_view data) {
  return AesEncrypt(aesKey, data).value_or("");
}

std::string MustAesDecrypt(const AesKey& aesKey, std::string_view data) {
  return AesDecrypt(aesKey, data).value_or("");
}

std::optional<std::string> StrictAesDecrypt(const AesKey& aesKey, std::string_view data) {
  Result<std::string> cipher = Base64Decode(data);
  if (!cipher || cipher->empty() || cipher->size() % kBlockSize != 0 || !CheckKey(aesKey)) {
    return std::nullopt;
  }
  Result<std::string> plain = RunCbc(std::move(*cipher), aesKey, false);
  if (!plain || !HasStrictPadding(*plain)) return std::nullopt;
  plain->resize(plain->size() - static_cast<unsigned char>(plain->back()));
  if (!text::IsValidUtf8(*plain)) return std::nullopt;
  return std::move(*plain);
}

Result<std::string> AesKeyCheck(const AesKey& aesKey) {
  static constexpr std::string_view kText = "kvstore aes_key check";
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, aesKey.bytes().data(),
                aesKey.bytes().size(), reinterpret_cast<const unsigned char*>(kText.data()),
                kText.size(), mac, sizeof mac, &size) == nullptr) {
    return Fail("HMAC-SHA256 of the key check failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0xF];
  }
  return hex;
}

}  // namespace kvstore::util
