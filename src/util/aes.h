#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kvstore::util {

// The value cipher: AES-256-CBC with PKCS#7 padding, the key's first 16 bytes as the initialisation
// vector, the ciphertext as padded standard Base64. Equal values give equal stored texts. The
// cipher shares nothing between threads but the process-wide key (each thread keeps its own AES
// contexts, keyed for the key it used last) and is safe to call from any thread once the key is
// set.

// AES-256: the only key size the cipher takes.
inline constexpr std::size_t kAesKeyBytes = 32;

// Sets the process-wide key `aesKey`, once at start-up before any request is served; it is only
// read afterwards. Start-up has refused a key of another size; one set anyway (a test, a fuzz
// target) makes every later call return an error.
void SetAesKey(std::string key);

// Value → stored text under `aesKey`. Fails only for a key that is not kAesKeyBytes long.
Result<std::string> AesEncrypt(std::string_view data);

// Stored text → value under `aesKey`. Returns the Base64 decoder's error, the error
// "加密字符串错误！" for an empty ciphertext, or a refused key. Raises a Failure when the
// ciphertext is not whole 16-byte blocks or its last decrypted byte exceeds its length. Other
// damage, or another key, yields wrong bytes without an error.
Result<std::string> AesDecrypt(std::string_view data);

// As above with the returned error dropped in favour of the empty text; a raised Failure passes.
std::string MustAesEncrypt(std::string_view data);
std::string MustAesDecrypt(std::string_view data);

}  // namespace kvstore::util
