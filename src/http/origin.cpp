/*
 * Reduces an origin to one canonical spelling, or to nullopt, so that callers can compare origins
 * as plain strings. The text is split at "://", then the host is separated from the port, with
 * bracketed IPv6 addresses on their own path. Each part is checked before the result is put
 * together.
 */
#include "http/origin.h"

#include <charconv>

#include "text/ascii.h"

namespace kvstore::http {
namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !Letter(scheme.front())) return false;
  for (const char c : scheme) {
    if (!Letter(c) && !Digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// What may stand in a host: printable ASCII without the delimiters of a URL's authority.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    // Bytes above 127 are refused either way: as negative values where char is signed, as values
    // above '~' where it is not.
    if (c <= ' ' || c > '~') return false;
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']' || c == ':' ||
        c == '\\') {
      return false;
    }
  }
  return true;
}

bool ValidBracketedHost(std::string_view host) {
  // At least one character must stand between the brackets, so "[]" fails.
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  for (const char c : host.substr(1, host.size() - 2)) {
    if (!Digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> CanonicalOrigin(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = text::AsciiStrToLower(text.substr(0, separator));
  if (!ValidScheme(scheme)) return std::nullopt;
  const std::string_view authority = text.substr(separator + 3);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      // Only a port may follow the bracket: "[::1]x" is refused.
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
      if (port.empty()) return std::nullopt;
    }
    if (!ValidBracketedHost(host)) return std::nullopt;
  } else {
    // With "a:b:1" the host becomes "a:b", which ValidHost refuses for its colon.
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (!ValidHost(host)) return std::nullopt;
  }

  std::string canonical = scheme + "://" + text::AsciiStrToLower(host);
  if (!port.empty()) {
    int number = 0;
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first character that is not a digit, so the end pointer catches
    // "80x", while the error code catches overflow. Leading zeros vanish in the number: "08443"
    // gives 8443.
    if (parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() || !Digit(port[0]) ||
        number < 1 || number > 65535) {
      return std::nullopt;
    }
    const bool default_port =
        (scheme == "http" && number == 80) || (scheme == "https" && number == 443);
    if (!default_port) canonical += ":" + std::to_string(number);
  }
  return canonical;
}

}  // namespace kvstore::http
