#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvstore::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed, at least 1

  // False for a byte that begins no well-formed sequence; a U+FFFD written out in the text is
  // three bytes long and valid.
  bool valid() const { return rune != kReplacementChar || size != 1; }
};

// Decodes the UTF-8 sequence at the start of a non-empty `text`. A byte that does not begin a
// well-formed sequence (overlong forms, surrogates and truncated sequences included) gives
// {kReplacementChar, 1}, so a caller that replaces bad input advances one byte at a time.
DecodedRune DecodeRune(std::string_view text);

// Whether the whole of `text` is well-formed UTF-8 (by DecodeRune's rule; the empty text is).
bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void AppendRune(std::string& out, char32_t rune);

}  // namespace kvstore::text
