#pragma once

#include <string>
#include <string_view>

namespace kvstore::log::internal {

// Appends a field value (or a plain-layout message) to `out`: bare when it is empty or made only
// of ASCII letters, digits and - . / ^ _ + @, else in double quotes with Go-style escapes, so
// that every line stays one line and parses back as key=value pairs.
void AppendValue(std::string& out, std::string_view value);

}  // namespace kvstore::log::internal
