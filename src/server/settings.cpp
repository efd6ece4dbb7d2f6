#include "server/settings.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "http/client_address.h"
#include "http1/listen_address.h"
#include "util/aes.h"

namespace kvstore::server {
namespace {

// Far above any sensible drain, and far below what a nanosecond clock can add to now.
constexpr std::int64_t kMaxShutdownSeconds = std::int64_t{1} << 31;
constexpr std::int64_t kMaxHeartbeatMs = 3'600'000;
constexpr std::int64_t kMaxDatabaseSeconds = 365LL * 24 * 3600;

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status InRange(const char* key, std::int64_t value, std::int64_t low, std::int64_t high) {
  if (value >= low && value <= high) return {};
  return Fail(std::string(key) + " " + std::to_string(value) + " is out of range (" +
              std::to_string(low) + " to " + std::to_string(high) + ")");
}

Status CheckCryptoKeys(const config::CryptoConfig& crypto) {
  if (crypto.aes_key.size() != util::kAesKeyBytes) {
    return Fail("[crypto] aes_key must be exactly " + std::to_string(util::kAesKeyBytes) +
                " bytes long (an AES-256 key)");
  }
  if (crypto.jwt_secret.empty()) {
    return Fail("[crypto] jwt_secret must not be empty (the token issuer's HMAC key)");
  }
  return {};
}

// The files are read and checked as the listener will load them.
Status CheckTls(const config::ServerConfig& server) {
  if (server.tls_certificate.empty() && server.tls_key.empty()) return {};
  if (server.tls_key.empty()) {
    return Fail("[server] tls_key must be set with [server] tls_certificate");
  }
  if (server.tls_certificate.empty()) {
    return Fail("[server] tls_certificate must be set with [server] tls_key");
  }
  if (auto loaded = http1::TlsContext::Load(TlsFilesOf(server)); !loaded) {
    return std::unexpected(loaded.error());
  }
  return {};
}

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
  return CheckTls(server);
}

Status CheckOperatorSettings(const config::Config& config) {
  const std::string& format = config.log.format;
  if (!format.empty() && format != "text" && format != "json") {
    return Fail("[log] format must be \"text\" or \"json\"");
  }
  if (Status s = InRange("[admin] heartbeat_timeout_ms", config.admin.heartbeat_timeout_ms, 1,
                         kMaxHeartbeatMs);
      !s) {
    return s;
  }
  const struct {
    const char* key;
    std::int64_t value;
  } timeouts[] = {{"[mysql] connect_timeout", config.mysql.connect_timeout},
                  {"[mysql] read_timeout", config.mysql.read_timeout},
                  {"[mysql] write_timeout", config.mysql.write_timeout}};
  for (const auto& t : timeouts) {
    if (Status s = InRange(t.key, t.value, 0, kMaxDatabaseSeconds); !s) return s;
  }
  return {};
}

// Connector/C would fill a port of 0 from MYSQL_TCP_PORT or 3306 and an empty user from the
// login name: the file's settings must not be replaced by the environment.
Status CheckDatabaseAccount(const config::MysqlConfig& mysql) {
  if (mysql.port < 1 || mysql.port > 65535) {
    return Fail("[mysql] port " + std::to_string(mysql.port) + " is not a TCP port (1 to 65535)");
  }
  if (mysql.user.empty()) {
    return Fail("[mysql] user is empty");
  }
  return {};
}

}  // namespace

http1::TlsFiles TlsFilesOf(const config::ServerConfig& server) {
  return {.certificate = server.tls_certificate,
          .key = server.tls_key,
          .certificate_name = "[server] tls_certificate",
          .key_name = "[server] tls_key"};
}

Status CheckSettings(const config::Config& config) {
  if (Status s = CheckCryptoKeys(config.crypto); !s) return s;
  if (Status s = CheckServerSettings(config.server); !s) return s;
  if (Status s = CheckOperatorSettings(config); !s) return s;
  return CheckDatabaseAccount(config.mysql);
}

}  // namespace kvstore::server
