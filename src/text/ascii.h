#pragma once

#include <string>
#include <string_view>

namespace kvstore::text {

// ASCII-only character rules. Header names, method names, schema names and setting keys are
// ASCII, and a locale must not change how they match; the case rules leave bytes outside A-Z and
// a-z as they are.

constexpr char AsciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string AsciiStrToLower(std::string_view s);
std::string AsciiStrToUpper(std::string_view s);

// 0 to 15 for a hex digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kvstore::text
