#pragma once

#include <string>
#include <string_view>

namespace kvstore::http {

// "content-type" -> "Content-Type": upper case after the start and after each "-".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace kvstore::http
