#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace kvstore::text {

// Inclusive ranges of printable code points above ASCII, ascending and disjoint.
struct PrintableRange {
  std::uint32_t first;
  std::uint32_t last;
};
extern const PrintableRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

// Whether the quoting writes the code point as it is: a letter, mark, number, punctuation,
// symbol or the ASCII space. Other spaces, controls, format characters, surrogates, private use
// and unassigned code points are not printable.
bool IsPrint(char32_t code_point);

}  // namespace kvstore::text
