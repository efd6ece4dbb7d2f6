#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kvstore::util {

// The value cipher: AES-256-CBC with PKCS#7 padding, the key's first 16 bytes as the initialisation
// vector, the ciphertext as padded standard Base64. Equal values give equal stored texts. Each
// call runs under the key object it is given; the cipher shares nothing else between threads.

// AES-256: the only key size the cipher takes.
inline constexpr std::size_t kAesKeyBytes = 32;

// A key of the value cipher, `aesKey`: the bytes of an `aes_key` setting as they stand. Made by
// whoever owns it (the server, the rekey command) and handed to the callers; read-only, so any
// thread may use it, and it must outlive every call made with it. Each thread keeps AES contexts
// keyed for the few keys it used last, found by the key's serial number, so that a call sets up
// no AES state of its own; those of a key that is gone stay until their slot is taken (a serial
// is never given twice) or the thread ends. A key of another size than kAesKeyBytes (start-up
// refuses one; a test or a fuzz target may make one) makes every call return an error.
class AesKey {
 public:
  explicit AesKey(std::string bytes);
  ~AesKey();
  AesKey(const AesKey&) = delete;
  AesKey& operator=(const AesKey&) = delete;

  std::string_view bytes() const { return bytes_; }
  // Unique in the process, never 0: what the per-thread contexts are filed under.
  std::uint64_t serial() const { return serial_; }

 private:
  std::string bytes_;
  std::uint64_t serial_;
};

// Value → stored text under `aesKey`. Fails only for a key that is not kAesKeyBytes long.
Result<std::string> AesEncrypt(const AesKey& aesKey, std::string_view data);

// Stored text → value under `aesKey`. Returns the Base64 decoder's error, the error
// "加密字符串错误！" for an empty ciphertext, or a refused key. Raises a Failure when the
// ciphertext is not whole 16-byte blocks or its last decrypted byte exceeds its length. Other
// damage, or another key, yields wrong bytes without an error.
Result<std::string> AesDecrypt(const AesKey& aesKey, std::string_view data);

// As above with the returned error dropped in favour of the empty text; a raised Failure passes.
std::string MustAesEncrypt(const AesKey& aesKey, std::string_view data);
std::string MustAesDecrypt(const AesKey& aesKey, std::string_view data);

// The value when `data` decrypts under `aesKey` by the strict rule the rekey command needs to
// tell two keys apart: Base64 as AesDecrypt reads it, whole blocks, padding of 1 to 16 bytes
// that all hold their count, and a value that is valid UTF-8 (the service stores only JSON
// text). nullopt otherwise, the empty text included; never raises. Under another key a text
// passes about once in a few million tries for short values, so a pass is strong evidence but
// no proof.
std::optional<std::string> StrictAesDecrypt(const AesKey& aesKey, std::string_view data);

// A check value of the key (HMAC-SHA256 of a fixed text under it, hex): names a key in a record
// without revealing it, so that a record can say which keys it was written for.
Result<std::string> AesKeyCheck(const AesKey& aesKey);

}  // namespace kvstore::util
