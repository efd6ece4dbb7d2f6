#pragma once

#include <string>
#include <string_view>

namespace kvstore::text {

// Appends the body of a JSON string (without its quotes) for `text`: `"` and `\` escaped, \n \r
// \t, other control characters and <, >, & as \u00XX so that browsers may embed it in HTML,
// U+2028 and U+2029 escaped, each byte that is not UTF-8 as \ufffd. The project's one JSON
// string encoder: the answers, the JSON log layout and the admin listener's bodies use it.
void AppendJsonText(std::string& out, std::string_view text);

}  // namespace kvstore::text
