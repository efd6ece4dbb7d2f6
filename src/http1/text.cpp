/*
 * Folds ASCII letters by range comparison, leaving other bytes unchanged, to compare and spell
 * header names.
 */
#include "http1/text.h"

namespace kvstore::http1 {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // Takes effect on the next character: "ETAG" becomes "Etag" and "x--id" becomes "X--Id".
    upper = c == '-';
  }
  return out;
}

}  // namespace kvstore::http1
