/*
 * Rewrites a copy of the name in one pass, remembering whether the previous character was a dash.
 */
#include "http/header_name.h"

#include "text/ascii.h"

namespace kvstore::http {

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? text::AsciiToUpper(c) : text::AsciiToLower(c);
    upper = c == '-';
  }
  return out;
}

}  // namespace kvstore::http
