#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kvstore::http1 {

struct HostPort {
  std::string host;  // empty: every interface
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port"; the empty address is ":80". Errors name the address:
// "address x: missing port in address", "address x: too many colons in address",
// "address x: missing ']' in address", "address x: unexpected '[' in address".
Result<HostPort> SplitHostPort(std::string_view listen);

}  // namespace kvstore::http1
