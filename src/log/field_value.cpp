/*
 * Chooses between the bare and the quoted form of a value by a byte scan, so one non-ASCII
 * character, whose bytes all fail IsBare, quotes the whole value.
 */
#include "log/field_value.h"

#include <algorithm>

#include "text/quote.h"

namespace kvstore::log::internal {

namespace {

bool IsBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '^' || c == '_' || c == '+' || c == '@';
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  if (std::all_of(value.begin(), value.end(), IsBare)) {
    out += value;
    return;
  }
  text::AppendQuoted(out, value);
}

}  // namespace kvstore::log::internal
