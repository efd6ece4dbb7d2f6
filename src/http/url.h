#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvstore::http {

// Splits a request-target (origin form "/p?q", absolute form "http://host/p?q", or "*") into the
// percent-decoded, uncleaned path, written over `path`, and the raw query, a view into `target`.
// False when an escape is malformed, which the connection answers with 400.
bool ParseTarget(std::string_view target, std::string& path, std::string_view& raw_query);

// %XX decoding written over `out`; with `plus_is_blank` (query components) "+" becomes " ". False
// on a "%" not followed by two hex digits.
bool Unescape(std::string_view text, bool plus_is_blank, std::string& out);

// Lexical path cleaning: repeated slashes collapsed, "." and ".." resolved, no trailing slash
// except for the root; the empty path cleans to ".", a rooted path stays rooted.
std::string CleanPath(std::string_view path);

// Percent-encodes a decoded path for a Location header: unreserved characters and
// "$&+,/:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

// The first value of `name` in the raw query string, with the query decoding rules of
// RequestContext::Query.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name);

}  // namespace kvstore::http
