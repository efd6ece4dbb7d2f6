#pragma once

#include <string>
#include <string_view>

namespace kvstore::http {

// Appends `text` as a double-quoted string: `"` and `\` escaped, \a \b \f \n \r \t \v, other
// non-printable characters as \xXX, \uXXXX or \UXXXXXXXX, bytes that are not UTF-8 as \xXX,
// printable non-ASCII characters as they are. Keeps a logged path on one line and unambiguous.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace kvstore::http
