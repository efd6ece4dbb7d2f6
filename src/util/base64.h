#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kvstore::util {

// Base64 as the stored values and the token segments need it. Both decoders skip CR and LF
// anywhere and accept set low bits in the last group; an error names the offending input byte:
// "illegal base64 data at input byte N".

// Standard alphabet (RFC 4648 section 4) with "=" padding, on one line.
std::string Base64Encode(std::string_view data);

// Standard alphabet, padding required: the characters other than line breaks come in whole
// groups of four, and nothing but line breaks may follow the padding.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet (RFC 4648 section 5) without padding: "=" is refused, and so is a last group
// of a single character.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace kvstore::util
