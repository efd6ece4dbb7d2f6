/*
 * Splits a listen address at its last colon and reports a bad one as an error value that quotes
 * the input. The port stays text, is not checked for range or meaning, and may be empty.
 */
#include "http1/listen_address.h"

namespace kvstore::http1 {
namespace {

std::unexpected<Error> AddressError(std::string_view listen, std::string_view why) {
  return Fail("address " + std::string(listen) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view listen) {
  if (listen.empty()) return HostPort{"", "80"};
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return AddressError(listen, "missing port in address");
  HostPort result;
  if (listen.front() == '[') {
    const std::size_t end = listen.find(']');
    if (end == std::string_view::npos) return AddressError(listen, "missing ']' in address");
    // Ruling this out first keeps listen[end + 1] below within the view.
    if (end + 1 == listen.size()) return AddressError(listen, "missing port in address");
    // The last colon must directly follow the bracket: "[::1]:8080" has end 4 and colon 5, whereas
    // in "[::1]80" the last colon is at 2.
    if (end + 1 != colon) {
      return AddressError(listen, listen[end + 1] == ':' ? "too many colons in address"
                                                         : "missing port in address");
    }
    result.host = listen.substr(1, end - 1);
  } else {
    result.host = listen.substr(0, colon);
    if (result.host.find(':') != std::string::npos) {
      return AddressError(listen, "too many colons in address");
    }
  }
  if (result.host.find_first_of("[]") != std::string::npos) {
    return AddressError(listen, "unexpected '[' in address");
  }
  result.port = listen.substr(colon + 1);
  return result;
}

}  // namespace kvstore::http1
