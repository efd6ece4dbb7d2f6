/*
 * Appends a field value to a log line: bare when each of its bytes passes IsBare, otherwise in
 * double quotes with escapes. The quoted path steps through the value with DecodeRune, and the
 * first test that matches decides how a rune is written.
 */
#include "log/quote.h"

#include <algorithm>

#include "log/printable.h"
#include "log/utf8.h"

namespace kvstore::log::internal {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '^' || c == '_' || c == '+' || c == '@';
}

void AppendHex(std::string& out, char prefix, unsigned long value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

const char* ShortEscape(char32_t c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  // An empty value passes all_of and so adds nothing, not even a pair of quotes.
  if (std::all_of(value.begin(), value.end(), IsBare)) {
    out += value;
    return;
  }
  out += '"';
  for (std::size_t pos = 0; pos < value.size();) {
    const Rune rune = DecodeRune(value, pos);
    const std::string_view bytes = value.substr(pos, rune.size);
    pos += rune.size;
    const char32_t c = rune.code_point;
    // Must be tested first, because code_point means nothing here. The single raw byte is escaped,
    // so 0xff becomes \xff.
    if (!rune.valid) {
      AppendHex(out, 'x', static_cast<unsigned char>(bytes[0]), 2);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrint(c)) {
      out += bytes;
    } else if (const char* escape = ShortEscape(c)) {
      out += escape;
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, 'x', c, 2);
    } else if (c < 0x10000) {
      AppendHex(out, 'u', c, 4);
    } else {
      AppendHex(out, 'U', c, 8);
    }
  }
  out += '"';
}

}  // namespace kvstore::log::internal
