#pragma once

#include <string_view>

namespace kvstore::config {

// Whether a TOML key equals an ASCII field name under Unicode simple case folding: ASCII letters
// without regard to case, plus the two non-ASCII characters that fold onto ASCII letters,
// U+017F LATIN SMALL LETTER LONG S (s) and U+212A KELVIN SIGN (k).
bool EqualFold(std::string_view key, std::string_view field_name);

}  // namespace kvstore::config
