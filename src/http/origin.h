#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvstore::http {

// `text` as an origin (RFC 6454) in the one form in which two origins compare equal byte for
// byte: "scheme://host" or "scheme://host:port", the scheme and the host lower-cased, the
// port as a decimal number and left out when it is the scheme's default (80 for http, 443 for
// https), as browsers leave it out of the Origin header. nullopt for anything else: no "://",
// a scheme that is not letters, digits, "+", "-" and "." after a letter, an empty host, a
// user, a path (even "/"), a query or a fragment, a port outside 1-65535, or a byte that is
// not printable ASCII (international names are written in their xn-- form).
std::optional<std::string> CanonicalOrigin(std::string_view text);

}  // namespace kvstore::http
