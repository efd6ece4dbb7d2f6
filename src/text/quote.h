#pragma once

#include <string>
#include <string_view>

namespace kvstore::text {

// Appends `text` as a double-quoted string: `"` and `\` escaped, \a \b \f \n \r \t \v, other
// control characters as \xXX, other non-printable characters as \uXXXX or \UXXXXXXXX, bytes that
// are not UTF-8 as \xXX, printable non-ASCII characters as they are. Both logs quote this way,
// so every record stays one line and reads back unambiguously.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace kvstore::text
