#include "server/settings.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/client_address.h"
#include "http/cors.h"
#include "http1/listen_address.h"
#include "server/token_key_loader.h"
#include "util/aes.h"

namespace kvstore::server {
namespace {

// Far above any sensible drain, and far below what a nanosecond clock can add to now.
constexpr std::int64_t kMaxShutdownSeconds = std::int64_t{1} << 31;
constexpr std::int64_t kMaxHeartbeatMs = 3'600'000;
constexpr std::int64_t kMaxDatabaseSeconds = 365LL * 24 * 3600;
// Enough for a rotation or two of each issuer; every secret costs an HMAC on a refused token.
constexpr std::size_t kMaxPreviousSecrets = 8;

// A million requests a second from one client is far beyond what one instance serves; the
// bucket's arithmetic stays exact in nanoseconds up to there.
constexpr std::int64_t kMaxRate = 1'000'000;

// A day: no client of this service takes longer, and a typo of a few digits more is caught.
constexpr std::int64_t kMaxConnectionSeconds = 24 * 3600;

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
  if (crypto.jwt_secret.empty() && crypto.jwks_file.empty()) {
    return Fail("[crypto] jwt_secret must not be empty (the token issuer's HMAC key)");
  }
  if (crypto.jwt_previous_secrets.size() > kMaxPreviousSecrets) {
    return Fail("[crypto] jwt_previous_secrets holds " +
                std::to_string(crypto.jwt_previous_secrets.size()) + " secrets (at most " +
                std::to_string(kMaxPreviousSecrets) + ")");
  }
  for (std::size_t i = 0; i < crypto.jwt_previous_secrets.size(); ++i) {
    if (crypto.jwt_previous_secrets[i].empty()) {
      return Fail("[crypto] jwt_previous_secrets[" + std::to_string(i) + "] is empty");
    }
  }
  if (!crypto.jwks_file.empty()) {
    if (Result<std::vector<util::PublicKey>> keys = ReadJwksFile(crypto.jwks_file, nullptr);
        !keys) {
      return std::unexpected(keys.error());
    }
  }
  return {};
}

// A port given as a number must be one in range; a name is looked up when the listener opens.
Status CheckListen(const std::string& key, const std::string& listen) {
  Result<http1::HostPort> address = http1::SplitHostPort(listen);
  if (!address) return Fail(key + ": " + address.error().message());
  std::string_view digits = address->port;
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  if (AllDigits(digits) && (negative || digits.size() > 5 || std::stoi(address->port) > 65535)) {
    return Fail(key + ": port " + address->port + " in " + listen + " is outside 0-65535");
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
  if (Status s = CheckListen("[server] listen", server.listen); !s) return s;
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
  const struct {
    const char* key;
    std::int64_t value;
  } timeouts[] = {{"[server] header_timeout", server.header_timeout},
                  {"[server] body_timeout", server.body_timeout},
                  {"[server] idle_timeout", server.idle_timeout},
                  {"[server] write_timeout", server.write_timeout}};
  for (const auto& t : timeouts) {
    if (Status s = InRange(t.key, t.value, 0, kMaxConnectionSeconds); !s) return s;
  }
  return CheckTls(server);
}

Status CheckOperatorSettings(const config::Config& config) {
  const std::string& format = config.log.format;
  if (!format.empty() && format != "text" && format != "json") {
    return Fail("[log] format must be \"text\" or \"json\"");
  }
  // Empty: no admin listener.
  if (!config.admin.listen.empty()) {
    if (Status s = CheckListen("[admin] listen", config.admin.listen); !s) return s;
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

Status CheckEdgeSettings(const config::Config& config) {
  const struct {
    const char* key;
    std::int64_t value;
  } limits[] = {{"[limits] user_rate", config.limits.user_rate},
                {"[limits] user_burst", config.limits.user_burst},
                {"[limits] address_rate", config.limits.address_rate},
                {"[limits] address_burst", config.limits.address_burst}};
  for (const auto& limit : limits) {
    if (Status s = InRange(limit.key, limit.value, 0, kMaxRate); !s) return s;
  }
  if (Status origins = http::CheckAllowOrigins(config.cors.allow_origins); !origins) {
    return Fail("[cors] allow_origins: " + origins.error().message());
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
  // The pool would take a negative size as "no limit" and "keep none": never what was meant.
  if (mysql.max_conn < 0) {
    return Fail("[mysql] max_conn must not be negative (0 means no limit), got " +
                std::to_string(mysql.max_conn));
  }
  if (mysql.max_idle_conn < 0) {
    return Fail("[mysql] max_idle_conn must not be negative (0 means none kept idle), got " +
                std::to_string(mysql.max_idle_conn));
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
  if (Status s = CheckEdgeSettings(config); !s) return s;
  return CheckDatabaseAccount(config.mysql);
}

}  // namespace kvstore::server
