#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvstore::config {

// The configuration record, loaded once at start-up from one TOML file and read-only afterwards.
// A key absent from the file leaves its field at the value below: zero, except where noted.

struct ServerConfig {
  std::string listen;  // host:port, handed to the HTTP server as written
  // Largest request body accepted; 0 means the built-in bound of 1 MiB.
  std::int64_t max_body_bytes = 0;
  // Peers (IP addresses or CIDR ranges) whose X-Forwarded-For / X-Real-IP are believed.
  std::vector<std::string> trusted_proxies;
  // Seconds that requests in progress get to finish once a stop begins; 0 cuts them off at
  // once. Absent: 10.
  std::int64_t shutdown_timeout = 10;
  // Seconds a connection may take over the whole head of a request (and a new connection to send
  // its first), between two reads of a body, waiting between keep-alive requests, and taking an
  // answer; on expiry it is closed. 0 turns one off.
  std::int64_t header_timeout = 60;
  std::int64_t body_timeout = 60;
  std::int64_t idle_timeout = 75;
  std::int64_t write_timeout = 60;
  // PEM files of the service listener's certificate chain and its private key: both set, the
  // listener speaks TLS only; both empty, plain HTTP.
  std::string tls_certificate;
  std::string tls_key;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct MysqlConfig {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::int64_t max_conn = 0;
  std::int64_t max_idle_conn = 0;
  // On a Galera cluster: every call first waits until its node has applied what the cluster
  // committed before it (wsrep_sync_wait = 1 on every connection).
  bool causal_reads = false;
  // Seconds for Connector/C's connect, read and write; 0 means no time-out.
  std::int64_t connect_timeout = 0;
  std::int64_t read_timeout = 0;
  std::int64_t write_timeout = 0;

  friend bool operator==(const MysqlConfig&, const MysqlConfig&) = default;
};

// Read and kept, used by nothing; its keys are the field names (EmailUsername, EmailPassword).
struct SenderConfig {
  std::string email_username;
  std::string email_password;

  friend bool operator==(const SenderConfig&, const SenderConfig&) = default;
};

struct CryptoConfig {
  std::string jwt_secret;  // HMAC key shared with the token issuer
  std::string aes_key;     // AES-256 key of the stored values, 32 bytes
  // Earlier HMAC keys whose tokens are still accepted, tried after jwt_secret in this order.
  std::vector<std::string> jwt_previous_secrets;
  // A JSON Web Key Set of the issuers' public keys; empty: none.
  std::string jwks_file;
  // What "iss" must equal and "aud" must be or hold; empty: not checked.
  std::string jwt_issuer;
  std::string jwt_audience;

  friend bool operator==(const CryptoConfig&, const CryptoConfig&) = default;
};

// The operator's listener (health, version, metrics); off while listen is empty.
struct AdminConfig {
  std::string listen;
  // How long /__heartbeat__ waits for a pooled connection to answer a ping.
  std::int64_t heartbeat_timeout_ms = 1000;

  friend bool operator==(const AdminConfig&, const AdminConfig&) = default;
};

struct LogConfig {
  // "text" (or empty): the key=value or coloured layout; "json": one JSON object per line.
  std::string format;

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

// Requests a second allowed per client address (before the token check) and per token user
// (after it), as token buckets: a rate of 0 is off; a burst of 0 means the rate.
struct LimitsConfig {
  std::int64_t user_rate = 0;
  std::int64_t user_burst = 0;
  std::int64_t address_rate = 0;
  std::int64_t address_burst = 0;

  friend bool operator==(const LimitsConfig&, const LimitsConfig&) = default;
};

// The origins browsers may call from; empty or ["*"]: every origin.
struct CorsConfig {
  std::vector<std::string> allow_origins;

  friend bool operator==(const CorsConfig&, const CorsConfig&) = default;
};

struct Config {
  bool debug = false;
  SenderConfig sender;
  MysqlConfig mysql;
  ServerConfig server;
  CryptoConfig crypto;
  AdminConfig admin;
  LogConfig log;
  LimitsConfig limits;
  CorsConfig cors;

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads and decodes the file at `path`. The error text is what start-up reports: the system's
// reason when the file cannot be read, "read PATH: not a regular file" or "read PATH: larger than
// 1 MiB, ..." for what cannot be a configuration file, "Near line ..." for a syntax error,
// "toml: ..." for a value of the wrong kind.
Result<Config> New(const std::string& path);

// The whole file at `path`; the error is "open PATH: <reason>" (or "read ...").
Result<std::string> ReadFile(const std::string& path);

// Decodes a TOML document held in memory, with the errors of New after the file is read.
Result<Config> Parse(std::string_view text);

}  // namespace kvstore::config
