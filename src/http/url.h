#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvstore::http {

// The path and raw query of a request-target (origin form "/p?q", absolute form
// "http://host/p?q", or "*"). The path is percent-decoded but not cleaned; nullopt when an escape is
// malformed, which the connection answers with 400.
struct ParsedTarget {
  std::string path;
  std::string_view raw_query;
};
std::optional<ParsedTarget> ParseTarget(std::string_view target);

// %XX decoding; with `plus_is_blank` (query components) "+" becomes " ". nullopt on a "%" not
// followed by two hex digits.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_blank);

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
