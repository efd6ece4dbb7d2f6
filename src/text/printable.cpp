/*
 * Decides ASCII by comparison and other code points by binary search over the sorted range table.
 */
#include "text/printable.h"

#include <algorithm>

namespace kvstore::text {

bool IsPrint(char32_t code_point) {
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7F;
  const PrintableRange* end = kPrintableRanges + kPrintableRangeCount;
  const PrintableRange* it =
      std::upper_bound(kPrintableRanges, end, code_point,
                       [](char32_t c, const PrintableRange& range) { return c < range.first; });
  // The search finds the first range starting beyond the code point, so only the one before it can
  // contain it; at the table's start there is none.
  return it != kPrintableRanges && code_point <= (it - 1)->last;
}

}  // namespace kvstore::text
