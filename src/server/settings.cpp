#include "server/settings.h"

#include <algorithm>
#include <string>

#include "http/client_address.h"
#include "http1/listen_address.h"

namespace kvstore::server {
namespace {

// Far above any sensible drain, and far below what a nanosecond clock can add to now.
constexpr std::int64_t kMaxShutdownSeconds = std::int64_t{1} << 31;

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Status CheckServerSettings(const config::ServerConfig& server) {
  Result<http1::HostPort> address = http1::SplitHostPort(server.listen);
  if (!address) return Fail("[server] listen: " + address.error().message());
  // A port given as digits must be one; a name is looked up when the listener opens.
  if (AllDigits(address->port) && (address->port.size() > 5 || std::stoi(address->port) > 65535)) {
    return Fail("[server] listen: port " + address->port + " in " + server.listen +
                " is outside 0-65535");
  }
  if (server.max_body_bytes < 0) {
    return Fail("[server] max_body_bytes must not be negative (0 means 1 MiB), got " +
                std::to_string(server.max_body_bytes));
  }
  if (Result<http::ClientAddress> proxies = http::ClientAddress::Parse(server.trusted_proxies);
      !proxies) {
    return Fail("[server] trusted_proxies: " + proxies.error().message());
  }
  if (server.shutdown_timeout < 0 || server.shutdown_timeout > kMaxShutdownSeconds) {
    return Fail("[server] shutdown_timeout must be 0 to " + std::to_string(kMaxShutdownSeconds) +
                " seconds, got " + std::to_string(server.shutdown_timeout));
  }
  return {};
}

}  // namespace kvstore::server
