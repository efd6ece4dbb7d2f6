/*
 * Walks the field name one character at a time while `at` moves through the key by one, two or
 * three bytes.
 */
#include "config/fold.h"

#include "text/ascii.h"

namespace kvstore::config {

bool EqualFold(std::string_view key, std::string_view field_name) {
  constexpr std::string_view kLongS = "\xc5\xbf";
  constexpr std::string_view kKelvin = "\xe2\x84\xaa";
  std::size_t at = 0;
  for (char expected : field_name) {
    expected = text::AsciiToLower(expected);
    if (at < key.size() && text::AsciiToLower(key[at]) == expected) {
      ++at;
    } else if (expected == 's' && key.substr(at).starts_with(kLongS)) {
      at += kLongS.size();
    } else if (expected == 'k' && key.substr(at).starts_with(kKelvin)) {
      at += kKelvin.size();
    } else {
      return false;
    }
  }
  // Leftover key bytes mean no match: "portx" does not equal "port".
  return at == key.size();
}

}  // namespace kvstore::config
