#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kvstore::util {

// The value cipher: AES-CBC with PKCS#7 padding, the key's first 16 bytes as the initialisation
// vector, the ciphertext as padded standard Base64. Equal values give equal stored texts. The
// cipher shares nothing between threads but the process-wide key (each thread keeps its own AES
// contexts, keyed for the key it used last) and is safe to call from any thread once the key is
// set.

// Sets the process-wide key `aesKey`, once at start-up before any request is served; it is only
// read afterwards. The key is kept even when refused, so every later call reports the error;
// the result lets start-up stop instead. AES takes 16, 24 or 32 bytes (AES-128/192/256); the
// deployment uses 32.
[[nodiscard]] Status SetAesKey(std::string key);

// Value → stored text under `aesKey`. Fails only for a key that AES refuses.
Result<std::string> AesEncrypt(std::string_view data);

// Stored text → value under `aesKey`. Returns the Base64 decoder's error, the error
// "加密字符串错误！" for an empty ciphertext, or a refused key. Raises a Failure when the
// ciphertext is not whole 16-byte blocks or its last decrypted byte exceeds its length. Other
// damage, or another key, yields wrong bytes without an error.
Result<std::string> AesDecrypt(std::string_view data);

// As above with the returned error dropped in favour of the empty text; a raised Failure passes.
std::string MustAesEncrypt(std::string_view data);
std::string MustAesDecrypt(std::string_view data);

// The steps of the cipher under an explicit key, for callers that hold raw bytes.
Result<std::string> encrypt(std::string_view data, std::string_view key);
Result<std::string> decrypt(std::string_view data, std::string_view key);

// Appends p = blockSize - (size mod blockSize) bytes of value p, so 1 to blockSize bytes.
std::string pkcs7Padding(std::string_view data, std::size_t blockSize);

// Drops as many trailing bytes as the last byte says, 0 included, without looking at them;
// raises a Failure when that exceeds the length. `data` must not be empty.
std::string pkcs7UnPadding(std::string data);

}  // namespace kvstore::util
