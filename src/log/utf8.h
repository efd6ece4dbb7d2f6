#pragma once

#include <cstddef>
#include <string_view>

namespace kvstore::log::internal {

// One step of a strict UTF-8 reading: overlong forms, surrogates and code points above U+10FFFF
// are invalid, and an invalid sequence counts as one byte, as the quoting rule needs.
struct Rune {
  char32_t code_point;  // meaningful only when valid
  std::size_t size;     // bytes consumed, at least 1
  bool valid;
};

Rune DecodeRune(std::string_view text, std::size_t pos);

}  // namespace kvstore::log::internal
