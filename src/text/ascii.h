#pragma once

#include <string>
#include <string_view>

namespace kvstore::text {

// ASCII-only case rules. Header names, method names, schema names and setting keys are ASCII, and
// a locale must not change how they match; bytes outside A-Z and a-z are left as they are.

constexpr char AsciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string AsciiStrToLower(std::string_view s);
std::string AsciiStrToUpper(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kvstore::text
