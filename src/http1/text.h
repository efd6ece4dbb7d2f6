#pragma once

#include <string>
#include <string_view>

namespace kvstore::http1 {

// ASCII-only case folding: header names are ASCII, and a locale must not change how they match.
bool EqualFold(std::string_view a, std::string_view b);

// "content-type" -> "Content-Type": upper case after the start and after each "-".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace kvstore::http1
